#include "api/export.hpp"

#include "storage/session_export.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::session_export {

utils::Awaitable<CommandResult<Unit>> export_logs(std::shared_ptr<const ProxyState> state, std::string path,
                                                  core::ExportFormat format) {
  auto guard = co_await state->proxy->mutex.lock();
  core::SharedSessionStorage storage = state->proxy->manager->session_storage();
  // The export logs its own start and end.
  auto job = [storage = std::move(storage), path = std::move(path), format] {
    return storage::export_logs_impl(*storage, path, format);
  };
  auto exported = co_await utils::spawn_blocking(std::move(job));
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  co_return Unit{};
}

}  // namespace vantrel::app::api::session_export
