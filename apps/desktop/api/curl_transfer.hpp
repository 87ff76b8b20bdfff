// One libcurl transfer as the request sender and the icon cache run it, on a
// thread of the blocking pool: the process-wide initialisation, owning handles,
// and a perform loop that the caller can stop between two polls (a deadline of
// its own, a cancelled call), so a stalled peer never holds a thread longer
// than the caller allows.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "utils/function_ref.hpp"

namespace vantrel::app::api::curl {

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

// A fresh easy handle (libcurl initialised once per process first); null when
// libcurl cannot make one. Signals are off: the handle runs on a pool thread.
Easy make_easy();

// Whether libcurl's own URL parser takes `url` (any scheme).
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
