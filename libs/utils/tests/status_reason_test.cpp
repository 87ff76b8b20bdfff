#include "utils/status_reason.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::utils {
namespace {

// How many codes of 0..999 each list gives a phrase.
int known_in(ReasonPhrases list) {
  int known = 0;
  for (int code = 0; code < 1000; ++code) {
    if (reason_phrase(static_cast<std::uint16_t>(code), list) != "Unknown") ++known;
  }
  return known;
}

TEST(StatusReasonTest, EachListHoldsItsCodesWithTheSameTexts) {
  EXPECT_EQ(known_in(ReasonPhrases::Registered), 57);
  EXPECT_EQ(known_in(ReasonPhrases::ProxyAnswers), 16);
  EXPECT_EQ(known_in(ReasonPhrases::PcapExport), 13);
  // A shorter list never has a text of its own.
  for (int code = 0; code < 1000; ++code) {
    const auto status = static_cast<std::uint16_t>(code);
    for (const auto list : {ReasonPhrases::ProxyAnswers, ReasonPhrases::PcapExport}) {
      const auto phrase = reason_phrase(status, list);
      if (phrase != "Unknown") {
        EXPECT_EQ(phrase, reason_phrase(status)) << code;
      }
    }
  }
}

TEST(StatusReasonTest, WhereTheListsDiffer) {
  struct Case {
    std::uint16_t status;
    const char* registered;
    const char* proxy_answers;
    const char* pcap;
  };
  const Case cases[] = {
      {200, "OK", "OK", "OK"},
      {404, "Not Found", "Not Found", "Not Found"},
      {405, "Method Not Allowed", "Method Not Allowed", "Unknown"},
      {408, "Request Timeout", "Request Timeout", "Unknown"},
      {504, "Gateway Timeout", "Gateway Timeout", "Unknown"},
      {418, "I'm a teapot", "Unknown", "Unknown"},
      {100, "Continue", "Unknown", "Unknown"},
      {511, "Network Authentication Required", "Unknown", "Unknown"},
      {509, "Unknown", "Unknown", "Unknown"},
      {0, "Unknown", "Unknown", "Unknown"},
      {65535, "Unknown", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.registered) << c.status;
    EXPECT_EQ(reason_phrase(c.status, ReasonPhrases::ProxyAnswers), c.proxy_answers) << c.status;
    EXPECT_EQ(reason_phrase(c.status, ReasonPhrases::PcapExport), c.pcap) << c.status;
  }
}

}  // namespace
}  // namespace vantrel::utils
