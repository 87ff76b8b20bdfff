// The answer of every launch and set-up command: whether it did what was asked,
// a text for the user or why it failed, and the facts of the result as separate
// values. Built only through the named forms below; written with all six keys,
// an absent value as null, the metadata's keys in insertion order.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/type_docs.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace vantrel::app::api::launch {

struct LaunchResult {
  bool success = false;
  // A confirmation, or instructions the interface shows.
  std::optional<std::string> message;
  // Why the operation failed, ready to show.
  std::optional<std::string> error;
  // The message is text the interface offers for copying.
  std::optional<bool> copyable;
  // A short outcome code the caller acts on ("close_confirm_required").
  std::optional<std::string> code;
  // Always an object when present; its keys keep their insertion order.
  std::optional<utils::json::Value> metadata;

  // Done, with a confirmation.
  static LaunchResult success_message(std::string message) {
    LaunchResult r;
    r.success = true;
    r.message = std::move(message);
    return r;
  }
  // Done; the message is copyable instructions.
  static LaunchResult instructions(std::string message) {
    LaunchResult r = success_message(std::move(message));
    r.copyable = true;
    return r;
  }
  // Copyable instructions with their facts as separate values.
  static LaunchResult with_metadata(std::string message, utils::json::Value metadata) {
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
  // Done, nothing to say.
  static LaunchResult plain_success() {
    LaunchResult r;
    r.success = true;
    return r;
  }

  friend bool operator==(const LaunchResult&, const LaunchResult&) = default;
};
constexpr auto describe(utils::json::Tag<LaunchResult>) {
  namespace json = utils::json;
  using L = LaunchResult;
  return json::record<L>("LaunchResult", json::required("success", &L::success), json::optional("message", &L::message),
                         json::optional("error", &L::error), json::optional("copyable", &L::copyable),
                         json::optional("code", &L::code), json::optional("metadata", &L::metadata));
}

}  // namespace vantrel::app::api::launch

namespace vantrel::app::api {
template <>
struct TypeDocs<launch::LaunchResult> {
  static constexpr std::string_view text = "Result of a launch operation";
};
}  // namespace vantrel::app::api
