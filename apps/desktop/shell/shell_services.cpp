#include "shell/shell_services.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>

#include "api/application.hpp"
#include "shell/manifest.hpp"
#include "shell/process_restart.hpp"
#include "shell/window_state.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::shell {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib");
  return logger;
}

api::Answer text_answer(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return api::Answer::success(std::move(out));
}

constexpr std::array<std::string_view, 4> kUpdaterCalls = {"plugin:updater|check", "plugin:updater|download",
                                                           "plugin:updater|install",
                                                           "plugin:updater|download_and_install"};

utils::Awaitable<void> restart(std::shared_ptr<api::AppHandle> app, std::shared_ptr<api::Responder> answer) {
  // Ends the run the way a confirmed quit does; main then starts it again.
  (void)co_await api::application::confirm_exit(std::move(app));
  (*answer)(api::Answer::success("null"));
}

}  // namespace

ShellServices::ShellServices(ShellServicesOptions options)
    : options_(std::move(options)), stores_(std::make_shared<KeyValueStores>(options_.store)) {}

bool ShellServices::call(std::string_view name, const json::Value& args, api::Responder& answer) {
  if (KeyValueStores::handles(name)) {
    if (!KeyValueStores::touches_file(name) || options_.runtime == nullptr) {
      answer(stores_->call(name, args));
      return true;
    }
    // The disk may be slow; the page's connection is not held up by it.
    boost::asio::post(options_.runtime->blocking_pool(),
                      [stores = stores_, name = std::string(name), args, done = std::move(answer)]() mutable {
                        done(stores->call(name, args));
                      });
    return true;
  }
  const AppManifest& manifest = app_manifest();
  if (name == "plugin:app|version") {
    answer(text_answer(manifest.version));
  } else if (name == "plugin:app|name") {
    answer(text_answer(manifest.product_name));
  } else if (name == "plugin:app|identifier") {
    answer(text_answer(manifest.identifier));
  } else if (std::find(kUpdaterCalls.begin(), kUpdaterCalls.end(), name) != kUpdaterCalls.end()) {
    answer(api::Answer::failure(std::string(kNoUpdateServiceText)));
  } else if (name == "plugin:deep-link|get_current") {
    answer(api::Answer::success("null"));
  } else if (name == "plugin:window-state|filename") {
    answer(text_answer(kWindowStateFile));
  } else if (name == "plugin:window-state|save_window_state" || name == "plugin:window-state|restore_state") {
    // No windows in this run: nothing to keep or put back.
    answer(api::Answer::success("null"));
  } else if (name == "plugin:resources|close") {
    answer(api::Answer::success("null"));
  } else if (name == "plugin:process|restart") {
    std::shared_ptr<api::AppHandle> app = options_.managed ? options_.managed->app() : nullptr;
    if (!app || options_.runtime == nullptr) {
      answer(api::Answer::failure("The program cannot restart now: its run has not started"));
      return true;
    }
    VANTREL_LOG_INFO(log(), "The interface asked for a restart");
    request_restart();
    utils::spawn(options_.runtime->executor(), restart(std::move(app), std::make_shared<api::Responder>(std::move(answer))));
  } else {
    return false;
  }
  return true;
}

}  // namespace vantrel::app::shell
