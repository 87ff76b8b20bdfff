// The prefixed stream puts bytes read ahead back in front of a stream; the
// read buffer is what the readers of one connection share.
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {
namespace {

namespace asio = boost::asio;
using test::run_until_done;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string as_text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

TEST(ReadBufferTest, ConsumesFromTheFrontAndReusesItsStorage) {
  ReadBuffer b;
  EXPECT_TRUE(b.empty());
  b.append("hello world");
  b.consume(6);
  EXPECT_EQ(b.view(), "world");
  const std::size_t capacity = b.capacity();
  ASSERT_GE(capacity, ReadBuffer::kDefaultCapacity);

  // Free space is made by moving the rest down while it fits.
  auto space = b.prepare(capacity - b.size());
  EXPECT_EQ(b.view(), "world");
  EXPECT_EQ(b.capacity(), capacity);
  ASSERT_GE(space.size(), capacity - 5);
  std::fill_n(space.begin(), 3, std::uint8_t('!'));
  b.commit(3);
  EXPECT_EQ(b.view(), "world!!!");

  // And by growing when it does not.
  b.prepare(capacity);
  EXPECT_GT(b.capacity(), capacity);
  EXPECT_EQ(b.view(), "world!!!");
  b.consume(100);  // more than it holds: emptied
  EXPECT_TRUE(b.empty());
}

TEST(ReadBufferTest, ReadFromTakesAtMostWhatIsAskedFor) {
  asio::io_context io;
  auto [a, b] = make_duplex(io.get_executor());
  ASSERT_TRUE(run_until_done(io, b->write_all("0123456789")));
  ReadBuffer buffer("x");
  auto n = run_until_done(io, buffer.read_from(*a, 4));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(buffer.view(), "x0123");
  ASSERT_TRUE(run_until_done(io, b->shutdown_write()));
  n = run_until_done(io, buffer.read_from(*a));
  ASSERT_TRUE(n);
  EXPECT_EQ(buffer.view(), "x0123456789");
  n = run_until_done(io, buffer.read_from(*a));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // the end of the stream
}

class PrefixedStreamTest : public ::testing::Test {
 protected:
  PrefixedStreamTest() {
    auto [a, b] = make_duplex(io.get_executor());
    peer = std::move(b);
    stream = std::make_unique<PrefixedStream>(as_bytes("HEAD"), std::move(a));
  }

  asio::io_context io;
  BoxedStream peer;
  std::unique_ptr<PrefixedStream> stream;
};

TEST_F(PrefixedStreamTest, ThePrefixIsReadFirstThenTheStream) {
  ASSERT_TRUE(run_until_done(io, peer->write_all("TAIL")));
  std::uint8_t buf[3];
  auto n = run_until_done(io, stream->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text({buf, *n}), "HEA");
  // An exact read spans what is left of the prefix and the stream.
  std::uint8_t rest[4];
  ASSERT_TRUE(run_until_done(io, stream->read_exact(rest)));
  EXPECT_EQ(as_text(rest), "DTAI");
  EXPECT_EQ(stream->prefix_size(), 0u);
  n = run_until_done(io, stream->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text({buf, *n}), "L");
}

TEST_F(PrefixedStreamTest, PeekShowsThePrefixWithoutTakingIt) {
  std::uint8_t buf[8];
  auto n = run_until_done(io, stream->peek(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text({buf, *n}), "HEAD");  // no wait for the stream below
  EXPECT_EQ(stream->prefix_size(), 4u);
  const auto tried = stream->try_peek(buf);
  ASSERT_TRUE(tried && *tried);
  EXPECT_EQ(as_text({buf, **tried}), "HEAD");
  std::uint8_t head[4];
  ASSERT_TRUE(run_until_done(io, stream->read_exact(head)));

  // Once it is read, peeking is the stream's (the duplex cannot answer
  // without waiting).
  EXPECT_FALSE(stream->try_peek(buf).has_value());
  ASSERT_TRUE(run_until_done(io, peer->write_all("more")));
  n = run_until_done(io, stream->peek(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text({buf, *n}), "more");
  n = run_until_done(io, stream->read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text({buf, *n}), "more");
}

TEST_F(PrefixedStreamTest, WritesAndTheHalfCloseGoToTheStreamBelow) {
  ASSERT_TRUE(run_until_done(io, stream->write_all("out")));
  ASSERT_TRUE(run_until_done(io, stream->shutdown_write()));
  std::string got;
  std::uint8_t buf[8];
  for (;;) {
    auto n = run_until_done(io, peer->read_some(buf));
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got += as_text({buf, *n});
  }
  EXPECT_EQ(got, "out");
}

}  // namespace
}  // namespace vantrel::utils
