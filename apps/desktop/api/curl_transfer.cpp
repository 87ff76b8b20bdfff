#include "api/curl_transfer.hpp"

#include <dlfcn.h>

#include <string>

#include "utils/log.hpp"

namespace vantrel::app::api::curl {

namespace {

// The library's run-time name: the major version this program was built for.
constexpr const char* kLibraryName = "libcurl.so.4";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::http_client");
  return logger;
}

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

// Kept for the rest of the process: handles of it may be alive until the end.
Library* load() {
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    VANTREL_LOG_ERROR(log(), "Cannot load {}: {}", kLibraryName, error != nullptr ? error : "unknown error");
    return nullptr;
  }
  static Library lib{};
  std::string missing;
  bool ok = resolve(handle, "curl_global_init", lib.global_init, missing);
  ok &= resolve(handle, "curl_easy_init", lib.easy_init, missing);
  ok &= resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  ok &= resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  ok &= resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  ok &= resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  ok &= resolve(handle, "curl_slist_append", lib.slist_append, missing);
  ok &= resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  ok &= resolve(handle, "curl_url", lib.url, missing);
  ok &= resolve(handle, "curl_url_set", lib.url_set, missing);
  ok &= resolve(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  ok &= resolve(handle, "curl_multi_init", lib.multi_init, missing);
  ok &= resolve(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  ok &= resolve(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  ok &= resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  ok &= resolve(handle, "curl_multi_perform", lib.multi_perform, missing);
  ok &= resolve(handle, "curl_multi_poll", lib.multi_poll, missing);
  ok &= resolve(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  if (!ok) {
    VANTREL_LOG_ERROR(log(), "Cannot use {}: it has no {}", kLibraryName, missing);
    return nullptr;
  }
  if (const CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    VANTREL_LOG_ERROR(log(), "Cannot initialise {}: {}", kLibraryName, lib.easy_strerror(code));
    return nullptr;
  }
  return &lib;
}

struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { library()->multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiCleanup>;

}  // namespace

const Library* library() {
  static const Library* const lib = load();
  return lib;
}

Easy make_easy() {
  const Library* lib = library();
  if (lib == nullptr) return nullptr;
  Easy easy(lib->easy_init());
  if (easy) lib->easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

const char* strerror(CURLcode code) { return library()->easy_strerror(code); }

bool accepts_url(const char* url) {
  const Library* lib = library();
  if (lib == nullptr) return false;
  CURLU* parsed = lib->url();
  if (parsed == nullptr) return false;
  const bool ok = lib->url_set(parsed, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  lib->url_cleanup(parsed);
  return ok;
}

bool append(Slist& list, const char* line) {
  curl_slist* grown = library()->slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

CURLcode perform(CURL* easy, utils::FunctionRef<bool()> should_stop) {
  const Library& lib = *library();
  Multi multi(lib.multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (lib.multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (lib.multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      finished = true;
      break;
    }
    if (should_stop()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (lib.multi_poll(multi.get(), nullptr, 0, static_cast<int>(kStopPollInterval.count()), nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (finished) {
    int left = 0;
    result = CURLE_FAILED_INIT;
    while (CURLMsg* msg = lib.multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
  }
  lib.multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace vantrel::app::api::curl
