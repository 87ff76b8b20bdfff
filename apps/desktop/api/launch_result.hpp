// The one answer of every launch and set-up command: whether it did what was
// asked, a text for the user or the reason it failed, and the facts of the
// result. Written with all six keys in this order, an absent value as null;
// `metadata` keeps its keys in the order they were inserted.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/type_docs.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api::launch {

namespace json = utils::json;

struct LaunchResult {
  bool success = false;
  // A confirmation, or instructions the interface shows.
  std::optional<std::string> message;
  // Why it failed, ready to show.
  std::optional<std::string> error;
  // True when `message` is meant to be copied; never false.
  std::optional<bool> copyable;
  // A short outcome code the caller acts on ("close_confirm_required").
  std::optional<std::string> code;
  // Always an object when present.
  std::optional<json::Value> metadata;

  // `success` names the field, so the form with a message is `succeeded`.
  static LaunchResult succeeded(std::string message) {
    LaunchResult r;
    r.success = true;
    r.message = std::move(message);
    return r;
  }
  // Success with nothing more to say.
  static LaunchResult plain_success() {
    LaunchResult r;
    r.success = true;
    return r;
  }
  static LaunchResult instructions(std::string message) {
    LaunchResult r = succeeded(std::move(message));
    r.copyable = true;
    return r;
  }
  static LaunchResult with_metadata(std::string message, json::Value metadata) {
    LaunchResult r = instructions(std::move(message));
    r.metadata = std::move(metadata);
    return r;
  }
  static LaunchResult failure(std::string error) {
    LaunchResult r;
    r.error = std::move(error);
    return r;
  }
  static LaunchResult failure_with_code(std::string error, std::string code) {
    LaunchResult r = failure(std::move(error));
    r.code = std::move(code);
    return r;
  }

  friend bool operator==(const LaunchResult&, const LaunchResult&) = default;
};
constexpr auto describe(json::Tag<LaunchResult>) {
  using R = LaunchResult;
  return json::record<R>("LaunchResult", json::required("success", &R::success),
                         json::required("message", &R::message), json::required("error", &R::error),
                         json::required("copyable", &R::copyable), json::required("code", &R::code),
                         json::required("metadata", &R::metadata));
}

}  // namespace vantrel::app::api::launch

namespace vantrel::app::api {

template <>
struct TypeDocs<launch::LaunchResult> {
  static constexpr std::string_view text = "Result of a launch operation";
};

}  // namespace vantrel::app::api
