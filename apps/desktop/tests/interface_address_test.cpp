#include "shell/interface_address.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/command_call.hpp"
#include "shell/interface_server.hpp"
#include "utils/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
namespace shell = vantrel::app::shell;

class InterfaceAddressTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-interface-address-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode_bits(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
  }
  void write(const fs::path& p, const std::string& text) const { std::ofstream(p) << text; }

  // A server started from what the files beside `interface` keep, as a run does.
  std::unique_ptr<shell::InterfaceServer> serve(const fs::path& interface) {
    shell::InterfaceServerOptions options;
    options.port = shell::remembered_interface_port(shell::interface_port_path(interface));
    auto token = shell::kept_interface_token(shell::interface_token_path(interface));
    EXPECT_TRUE(token) << token.error();
    options.token = token.value_or("");
    auto started = shell::InterfaceServer::start(
        runtime_, [](vantrel::app::api::CommandCall) { return false; }, managed_, std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (!started) return nullptr;
    EXPECT_TRUE(shell::remember_interface_port(shell::interface_port_path(interface), (*started)->port()));
    return std::move(*started);
  }

  // Binds `acceptor` to `port` on `address`; false when that is taken.
  static bool bind_to(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port) {
    boost::system::error_code ec;
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
    if (ec) acceptor.close();
    return !ec;
  }

  // Whether `port` is free on both loopback addresses (::1 only where the
  // host has it), waiting up to two seconds for a listener that is closing.
  bool free_on_both(std::uint16_t port) {
    for (int tries = 0; tries < 100; ++tries) {
      tcp::acceptor v4(runtime_.executor());
      tcp::acceptor v6(runtime_.executor());
      if (bind_to(v4, asio::ip::address_v4::loopback(), port) &&
          (bind_to(v6, asio::ip::address_v6::loopback(), port) || !has_ipv6_loopback())) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool has_ipv6_loopback() {
    tcp::acceptor probe(runtime_.executor());
    return bind_to(probe, asio::ip::address_v6::loopback(), 0);
  }

  fs::path root_;
  vantrel::utils::Runtime runtime_{vantrel::utils::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<vantrel::app::api::ManagedState> managed_ = std::make_shared<vantrel::app::api::ManagedState>();
};

TEST_F(InterfaceAddressTest, TheFilesLieBesideTheInterfaceFileAndAPortIsReadOnlyWhenItIsOne) {
  const fs::path interface = root_ / "interface.json";
  EXPECT_EQ(shell::interface_port_path(interface), root_ / "interface.port");
  EXPECT_EQ(shell::interface_token_path(interface), root_ / "interface.token");
  const fs::path port = shell::interface_port_path(interface);
  EXPECT_EQ(shell::remembered_interface_port(port), shell::kDefaultInterfacePort) << "no file yet";
  struct Case {
    std::string text;
    std::uint16_t read;
  };
  for (const Case& c : {Case{"18123\n", 18123}, Case{" 18124 ", 18124}, Case{"0\n", shell::kDefaultInterfacePort},
                        Case{"65536\n", shell::kDefaultInterfacePort}, Case{"12ab\n", shell::kDefaultInterfacePort},
                        Case{"", shell::kDefaultInterfacePort}, Case{"-1", shell::kDefaultInterfacePort}}) {
    write(port, c.text);
    EXPECT_EQ(shell::remembered_interface_port(port), c.read) << c.text;
  }
  ASSERT_TRUE(shell::remember_interface_port(port, 18125));
  EXPECT_EQ(shell::remembered_interface_port(port), 18125);
}

TEST_F(InterfaceAddressTest, TheTokenIsKeptPrivateUntilRenewedOrGone) {
  const fs::path file = root_ / "interface.token";
  const auto first = shell::kept_interface_token(file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(mode_bits(file), 0600u);
  EXPECT_EQ(shell::kept_interface_token(file).value_or(""), *first) << "kept";

  const auto renewed = shell::renew_interface_token(file);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(shell::kept_interface_token(file).value_or(""), *renewed);

  fs::remove(file);
  const auto after_gone = shell::kept_interface_token(file);
  ASSERT_TRUE(after_gone);
  EXPECT_NE(*after_gone, *renewed);
  EXPECT_EQ(mode_bits(file), 0600u);

  // A file that holds no token (cut short, edited) is replaced, never served.
  for (const std::string bad : {std::string(63, 'a'), std::string(64, 'A'), std::string("secret"), std::string()}) {
    write(file, bad);
    const auto fresh = shell::kept_interface_token(file);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, bad);
    EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(shell::kept_interface_token(file).value_or(""), *fresh);
  }
}

TEST_F(InterfaceAddressTest, ARestartListensOnTheSamePortWithTheSameTokenAndMovesOnlyWhenThePortIsTaken) {
  const fs::path interface = root_ / "interface.json";
  // A port of our own instead of the default, which another run on this
  // machine may hold: one the kernel gives, free on ::1 too.
  std::uint16_t wanted = 0;
  for (int tries = 0; tries < 20 && wanted == 0; ++tries) {
    tcp::acceptor probe(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = probe.local_endpoint().port();
    probe.close();
    if (free_on_both(port)) wanted = port;
  }
  ASSERT_NE(wanted, 0);
  ASSERT_TRUE(shell::remember_interface_port(shell::interface_port_path(interface), wanted));

  std::uint16_t port = 0;
  std::string token;
  {
    auto first = serve(interface);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port(), wanted);
    EXPECT_EQ(first->port_taken(), 0);
    port = first->port();
    token = first->token();
    // A page leaves a connection behind, as an open tab does at a restart.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    first->stop();
  }
  // Its listeners close on its own thread, as a program's do at its end.
  ASSERT_TRUE(free_on_both(port));
  {
    auto again = serve(interface);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port(), port) << "the port of the last run";
    EXPECT_EQ(again->token(), token) << "the token of the last run";
    EXPECT_EQ(again->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  }
  // Another program holds the port now: the next run says so and moves.
  ASSERT_TRUE(free_on_both(port));
  tcp::acceptor holder(runtime_.executor());
  ASSERT_TRUE(bind_to(holder, asio::ip::address_v4::loopback(), port));
  holder.listen();
  auto moved = serve(interface);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->port_taken(), port);
  EXPECT_NE(moved->port(), port);
  EXPECT_EQ(moved->token(), token);
  EXPECT_EQ(shell::remembered_interface_port(shell::interface_port_path(interface)), moved->port())
      << "the next start tries the port it moved to";
}

}  // namespace
