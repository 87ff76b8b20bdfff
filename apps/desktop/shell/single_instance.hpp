// One instance per user and data folder. The first start takes an exclusive
// lock on "instance.lock" in the data folder for as long as it runs and
// listens on the Unix socket "instance.sock" beside it (both 0600 in the 0700
// data folder). A later start finds the lock taken, connects to the socket,
// hands over its command line and working folder as one JSON line
// ({"args": [...], "cwd": "..."}) and ends once the first instance answers
// "ok". The lock, not the socket file, decides who is first, so a socket left
// behind by a crashed run is simply replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::shell {

// What a later start hands to the running instance.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The largest hand-over the running instance reads; a longer one is dropped.
inline constexpr std::size_t kHandoverLimit = 64 * 1024;

// One line of compact JSON, ended by "\n".
std::string encode_handover(const Handover& handover);
// None for anything but an object with a list of texts "args" and a text
// "cwd" (members of other names are skipped).
std::optional<Handover> decode_handover(std::string_view line);

// The first argument that is a link of `scheme` ("vantrel" finds
// "vantrel://..." and "vantrel:..."; the scheme is compared without case).
std::optional<std::string> find_scheme_link(const std::vector<std::string>& args, std::string_view scheme);

// The first instance: holds the lock and the listening socket.
class PrimaryInstance {
 public:
  using HandoverHandler = std::function<void(Handover)>;

  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Accepts later starts on the runtime until this object goes; each decoded
  // hand-over is passed to `handler` on a runtime thread, then answered.
  void serve(utils::Runtime& runtime, HandoverHandler handler);

  struct Serving;

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::shared_ptr<Serving> serving_;
};

// A later start whose command line the running instance took.
struct HandedOver {};

// Takes the lock in `dir` or, when another process holds it, hands `mine`
// over to that process, waiting at most `limit` for its answer. An error when
// the folder cannot hold the lock or the socket, or the running instance did
// not answer in time.
utils::Result<std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>> claim_instance(
    const std::filesystem::path& dir, const Handover& mine, std::chrono::milliseconds limit);

}  // namespace vantrel::app::shell
