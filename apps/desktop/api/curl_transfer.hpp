// One libcurl transfer as the request sender and the icon cache run it, on a
// thread of the blocking pool: the process-wide initialisation, owning handles,
// and a perform loop that the caller can stop between two polls (a deadline of
// its own, a cancelled call), so a stalled peer never holds a thread longer
// than the caller allows.
//
// libcurl is loaded on the first transfer rather than at the program's start:
// it brings GnuTLS, Kerberos, LDAP and SSH libraries that would otherwise be
// mapped, and partly initialised, in every run of a proxy that may never send
// a request of its own. Every call into it goes through this header.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <type_traits>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "utils/function_ref.hpp"

namespace vantrel::app::api::curl {

// libcurl's entry points, resolved once.
struct Library {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// The library, loaded and initialised on the first call; null (with the
// loader's words logged) when it cannot be.
const Library* library();

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { library()->easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const noexcept { library()->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

// A fresh easy handle (libcurl loaded and initialised once per process first);
// null when libcurl cannot make one. Signals are off: the handle runs on a pool
// thread.
Easy make_easy();

// Sets one option of a handle make_easy() made. libcurl reads the value as a
// long, a curl_off_t or a pointer, so nothing else may be passed.
template <class Value>
CURLcode setopt(CURL* easy, CURLoption option, Value value) {
  static_assert(std::is_same_v<Value, long> || std::is_same_v<Value, curl_off_t> || std::is_pointer_v<Value> ||
                    std::is_null_pointer_v<Value>,
                "libcurl reads an option's value as a long, a curl_off_t or a pointer");
  return library()->easy_setopt(easy, option, value);
}

// Reads one piece of information of a handle make_easy() made.
template <class Out>
CURLcode getinfo(CURL* easy, CURLINFO info, Out* out) {
  return library()->easy_getinfo(easy, info, out);
}

// libcurl's text for `code`.
const char* strerror(CURLcode code);

// Whether libcurl's own URL parser takes `url` (any scheme); false when libcurl
// cannot be loaded.
bool accepts_url(const char* url);

// Appends `line` to `list`; false when libcurl runs out of memory.
bool append(Slist& list, const char* line);

// How often the loop looks at the caller's stop condition while it waits.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

// Runs the transfer of `easy` to its end. `should_stop` is asked after every
// step of progress and at least every kStopPollInterval; when it answers true
// the transfer is abandoned (its connection closed) and the result is
// CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(CURL* easy, utils::FunctionRef<bool()> should_stop);

}  // namespace vantrel::app::api::curl
