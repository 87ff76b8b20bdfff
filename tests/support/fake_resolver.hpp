// A Resolver that answers from a table instead of asking the system: names map
// to addresses, to a failure reason, or to an empty answer, and every answer can
// be held back for a while (a timer, never a sleep) to play a slow name server.
// Header only: a test binary that uses it links vantrel_dns itself.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/resolver.hpp"

namespace vantrel::test {

class FakeResolver final : public dns::Resolver {
 public:
  void answer(const std::string& name, std::vector<boost::asio::ip::address> addresses) {
    std::lock_guard lock(mutex_);
    table_[name] = Entry{std::move(addresses), {}};
  }
  void fail(const std::string& name, std::string reason) {
    std::lock_guard lock(mutex_);
    table_[name] = Entry{{}, std::move(reason)};
  }
  // Every later answer waits this long; past the caller's limit the lookup times out.
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }
  // The names asked for, in order (literals included: the caller decides to ask).
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  utils::Awaitable<utils::Result<dns::Addresses>> lookup(const utils::Host& host, std::uint16_t port,
                                                         std::chrono::milliseconds limit) override {
    const std::string text = dns::lookup_text(host, port);
    std::chrono::milliseconds wait;
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(host.text());
      wait = delay_;
      if (auto it = table_.find(host.text()); it != table_.end()) entry = it->second;
    }
    if (wait.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::min(wait, limit));
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (wait >= limit) co_return utils::fail(dns::lookup_timed_out(text));
    }
    if (host.is_ip()) co_return dns::Addresses{{host.address(), port}};
    if (!entry) co_return utils::fail(dns::lookup_failed(text, "unknown to the fake resolver"));
    if (!entry->reason.empty()) co_return utils::fail(dns::lookup_failed(text, entry->reason));
    if (entry->addresses.empty()) co_return utils::fail(dns::lookup_empty(text));
    dns::Addresses out;
    for (const auto& a : entry->addresses) out.emplace_back(a, port);
    co_return out;
  }

 private:
  struct Entry {
    std::vector<boost::asio::ip::address> addresses;
    std::string reason;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> table_;
  std::vector<std::string> asked_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace vantrel::test
