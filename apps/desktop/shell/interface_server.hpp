// The interface server: the one transport between the interface and the
// backend, an HTTP and WebSocket server on 127.0.0.1 and ::1 only, on a port
// of its own (the one asked for when it is free, else one the kernel picks).
// It serves the interface's page and carries
// command calls:
//
//   POST /ipc/<command>   body: the JSON arguments
//       200 and the result's JSON; 4xx and the error text as a JSON string
//   GET /ipc, upgraded    messages {"id", "cmd", "args"} -> {"id", "ok"} / {"id", "err"},
//                         and pushes into the page's channels: {"channel": N, "message": <json>}
//   GET /icon-file?key=<icon key>&path=<path>
//                         an image of the program's icon caches, for an <img>
//                         (shell/icon_files.hpp); the key stands in for the token
//   GET <any other path>  a file of the interface (shell/embedded_files.hpp)
//
// Calls of the shell's plug-ins ("plugin:<name>|<command>") are answered by
// the server itself, never by the command handler: the named events between
// windows, then the front's own calls, then the shell's services (the
// key-value store, the app's identity, the updater, restart). A call's window is the one its page names
// ("X-Vantrel-Window", or "window" in the WebSocket's first message), else
// "main"; plug-in commands are checked against the command policy for it
// before they run.
//
// Every request needs the run's token ("Authorization: Bearer <token>"; on the
// WebSocket, when the upgrade carries none, a first message {"token": ...}),
// a Host that is exactly localhost, 127.0.0.1 or [::1] with the port, and on a
// POST or an upgrade either no Origin (a tool, not a browser) or the server's
// own. No CORS headers are ever sent, so no other page can read an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/command_call.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace vantrel::app::shell {

// The command layer's handler: true when it took the call (and will answer
// it), false for a name it does not know.
using CommandHandler = std::function<bool(api::CommandCall)>;

// Calls of the shell's plug-ins that the front running the windows answers
// (dialogs, the clipboard, the opener, deep links, windows): false, with
// `answer` left as it is, when it does not know the name; otherwise `answer`
// is taken and called once, from any thread.
using PluginHandler = std::function<bool(std::string_view name, const utils::json::Value& args,
                                         std::string_view window, api::Responder& answer)>;

struct InterfaceServerOptions {
  // The largest argument body, and the largest WebSocket message, taken. A
  // larger body is refused with 413 as soon as its length is known.
  std::size_t body_limit = 8 * 1024 * 1024;
  // An HTTP connection that sends no complete request head for this long is
  // closed.
  std::chrono::seconds idle_limit{120};
  // A connection that has not shown the token yet gets this long for its
  // request head, and a WebSocket opened without it for its first message:
  // anyone on this machine can connect, so a silent one must not hold on.
  std::chrono::milliseconds token_deadline{10'000};
  // Connections served at once. Past it the oldest connection that has not
  // sent a whole request head yet is shut down for a new one; when every
  // open one has, the new one is closed as soon as it is accepted and the
  // open ones are served on: descriptors are shared with the proxy, and
  // running out of them takes the whole program.
  std::size_t max_connections = 256;
  // The port tried first; when it is taken (on either address) the kernel
  // picks one. 0: the kernel picks at once.
  std::uint16_t port = 0;
  // The token pages and tools must show. Empty: a new one for this run.
  std::string token;
  // Asked for a plug-in call that the named events do not answer; what it
  // does not know either goes to the shell's own services
  // (shell/shell_services.hpp).
  PluginHandler plugins;
  // Where the interface's key-value store keeps its files, and the backend's
  // settings document that none of them may be. Empty: the program's data
  // folder and the configured document.
  std::filesystem::path store_folder;
  std::filesystem::path settings_document;
  // The folders icon files are served from. Empty: the program's two icon
  // caches (shell/icon_files.hpp).
  std::vector<std::filesystem::path> icon_folders;
};

class InterfaceServer {
 public:
  // Listens, and serves from the runtime's threads until stop(). Commands run
  // as tasks on the runtime; their answers go back to the connection that
  // asked.
  static utils::Result<std::unique_ptr<InterfaceServer>> start(utils::Runtime& runtime, CommandHandler handler,
                                                               std::shared_ptr<const api::ManagedState> managed,
                                                               InterfaceServerOptions options = {});
  ~InterfaceServer();
  InterfaceServer(const InterfaceServer&) = delete;
  InterfaceServer& operator=(const InterfaceServer&) = delete;

  std::uint16_t port() const noexcept;
  // The port asked for in the options when it was taken and another one was
  // used instead; 0 otherwise.
  std::uint16_t port_taken() const noexcept;
  const std::string& token() const noexcept;
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // False when the host has no ::1 to listen on.
  bool listens_on_ipv6() const noexcept;

  // A named event of the backend to every listener of it in every window;
  // `payload_json` is one JSON value ("null" for none). Never waits.
  void emit(std::string_view event, std::string_view payload_json);

  // A window of the front is gone: the listeners of its pages go with it,
  // even before their connections close.
  void window_closed(std::string_view label);

  // Stops accepting and ends the open connections; calls still running answer
  // into nothing. Idempotent.
  void stop();

  struct Shared;

 private:
  explicit InterfaceServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// 256 random bits from the system's generator, as 64 lower-case hex digits.
utils::Result<std::string> make_interface_token();

}  // namespace vantrel::app::shell
