// The session commands: browse the recorded sessions (a page of the list, one
// session's detail, one body), change them (the user's marks, deleting one,
// clearing all or the unsaved ones), count them for the statistics panels,
// save a body into a folder, and decode a compressed body. Each command that
// reaches the store holds the proxy manager's mutex for the whole of its
// storage work, which runs on the blocking pool. Errors are the failed step's
// text followed by the storage's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/results.hpp"
#include "core/session.hpp"
#include "protocols/engines/shared/encoding.hpp"
#include "proxy_state.hpp"

namespace vantrel::app::api::session {

// No filter: page 1 of 200, newest first.
utils::Awaitable<CommandResult<core::SessionListResponse>> list_sessions(std::shared_ptr<const ProxyState> state,
                                                                        std::optional<core::SessionFilter> filter,
                                                                        std::optional<core::SessionQuery> query = std::nullopt);
// "Session not found: {id}" when no stored session has the id.
utils::Awaitable<CommandResult<core::SessionDetailResponse>> get_session_detail(
    std::shared_ptr<const ProxyState> state, std::string session_id);
// Empty when the session stored no body on that side.
utils::Awaitable<CommandResult<std::vector<std::uint8_t>>> get_session_body(std::shared_ptr<const ProxyState> state,
                                                                           std::string session_id,
                                                                           core::BodyType body_type);
// The path of the file written into `target_dir`.
utils::Awaitable<CommandResult<std::string>> export_session_body_to_directory(std::shared_ptr<const ProxyState> state,
                                                                             std::string session_id,
                                                                             core::BodyType body_type,
                                                                             std::string target_dir);

// An id no session has changes nothing and is no failure.
utils::Awaitable<CommandResult<Unit>> update_session(std::shared_ptr<const ProxyState> state, std::string session_id,
                                                     core::SessionUpdate update);
// Deletes the session with its body files, then its connection's record when
// that connection is closed and no other session refers to it.
utils::Awaitable<CommandResult<Unit>> delete_session(std::shared_ptr<const ProxyState> state, std::string session_id);
// Both clears then delete the records of closed connections no session refers
// to; the records of connections still open stay.
utils::Awaitable<CommandResult<Unit>> clear_sessions(std::shared_ptr<const ProxyState> state);
// The sessions that are not important and have neither note nor colours.
utils::Awaitable<CommandResult<Unit>> clear_unsaved_sessions(std::shared_ptr<const ProxyState> state);

// At most 100 items each, the largest count first.
utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_domain_stats(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_process_stats(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_device_stats(std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_matched_rule_stats(
    std::shared_ptr<const ProxyState> state);
utils::Awaitable<CommandResult<std::vector<core::StatItem>>> get_dns_source_stats(
    std::shared_ptr<const ProxyState> state);

// Decodes on the blocking pool, so a large body holds up no other call. The
// output is capped at the body size limit of the running settings (10 MiB
// without a core): a small hostile body must not expand into all of memory.
// The decoder's error text on failure.
utils::Awaitable<CommandResult<std::vector<std::uint8_t>>> decompress_content(
    std::shared_ptr<const ProxyState> state, std::vector<std::uint8_t> body,
    protocols::shared::ContentEncoding encoding);

}  // namespace vantrel::app::api::session
