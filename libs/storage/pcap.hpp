// The packet-capture export: stored sessions rendered again as HTTP/1.1 text
// inside synthetic Ethernet/IPv4/TCP frames, written as a classic
// little-endian libpcap file with microsecond time stamps. Nothing is
// captured from the wire.
//
// Each exchange is a TCP connection of its own from 127.0.0.1 (a client port
// of its own) to 127.0.0.1:80, since the frames carry plain HTTP whatever the
// session's scheme and port were: handshake and request at the session's
// start, response and close at its end, sequence numbers counted from the
// connection's own start. Frames go out in time order across sessions, so a
// packet analyser reads every exchange as one HTTP conversation.
//
// A payload longer than one frame may carry is split into segments of at most
// kMaxSegmentPayload bytes, each with its own valid IPv4 length and a sequence
// number that counts the bytes already sent in that direction, so a packet
// analyser reassembles the message instead of reading truncated frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session.hpp"
#include "core/session_record.hpp"
#include "core/session_storage.hpp"

namespace vantrel::storage {

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Address kPcapLoopback = {127, 0, 0, 1};
// Client ports of the exchanges, taken in turn from the dynamic range.
inline constexpr std::uint16_t kPcapFirstClientPort = 49152;
inline constexpr std::uint16_t kPcapServerPort = 80;
inline constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr std::uint32_t kPcapSnapLen = 65535;
inline constexpr std::uint32_t kPcapLinkEthernet = 1;
// Ethernet (14), IPv4 (20) and TCP (20) headers.
inline constexpr std::size_t kPcapFrameHeaderLen = 54;
// The most payload one frame holds: the frame stays within the snapshot length
// (and so the IPv4 total length within 16 bits).
inline constexpr std::size_t kMaxSegmentPayload = kPcapSnapLen - kPcapFrameHeaderLen;

// TCP flags.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// One frame, Ethernet header through payload, with its time stamp.
struct PcapFrame {
  // Microseconds since the Unix epoch.
  std::uint64_t timestamp_us = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const PcapFrame&, const PcapFrame&) = default;
};

// The frames of one export in time order. Sessions are added oldest first;
// a response waits until no session added later can start before it.
class PcapWriter {
 public:
  using Sink = std::function<void(PcapFrame&&)>;
  // Frames are kept in frames(); with a sink they are handed to it instead,
  // one by one as their turn comes.
  PcapWriter() = default;
  explicit PcapWriter(Sink sink) : sink_(std::move(sink)) {}

  // Appends the exchange's connection: handshake and request at the session's
  // creation time, response and close at creation time plus total duration.
  // Fails with the URL parser's text, appending nothing, when the session's
  // URL does not parse.
  std::expected<void, std::string> add_session(const core::SessionRecord& record,
                                               const core::SessionStorage& storage);
  // Sends every frame still waiting; call it once after the last session.
  void finish();

  const std::vector<PcapFrame>& frames() const noexcept { return frames_; }
  // Sessions that contributed frames.
  std::size_t session_count() const noexcept { return sessions_; }

 private:
  struct Pending {
    std::uint64_t at_us;
    std::uint64_t order;
    std::vector<PcapFrame> frames;
  };
  void emit(PcapFrame&& frame);
  // Sends the waiting frames due up to `until_us`, oldest first.
  void release(std::uint64_t until_us);

  Sink sink_;
  std::vector<PcapFrame> frames_;
  // Responses not yet sent, a min-heap on (at_us, order).
  std::vector<Pending> pending_;
  std::size_t sessions_ = 0;
};

// "{method} {path} HTTP/1.1" (`path` is the request target: the exporter
// passes the URL's path and query), the stored headers, a Host line naming
// `host` when the headers hold no Host (in any letter case), the empty line,
// the body.
std::vector<std::uint8_t> build_request_payload(const core::SessionRecord& record, std::string_view path,
                                                std::string_view host, const core::SessionStorage& storage);
// "HTTP/1.1 {status} {reason}", the stored headers, the empty line, the body.
std::vector<std::uint8_t> build_response_payload(const core::SessionRecord& record,
                                                 const core::SessionStorage& storage);

// One frame: the 54 header bytes (checksums 0, Don't Fragment) and the
// payload, which must fit (kMaxSegmentPayload).
std::vector<std::uint8_t> build_pcap_frame(const Ipv4Address& src, const Ipv4Address& dst, std::uint16_t src_port,
                                           std::uint16_t dst_port, std::span<const std::uint8_t> payload,
                                           std::uint32_t seq = 1, std::uint32_t ack = 0,
                                           std::uint8_t flags = kTcpPsh | kTcpAck);

// The 24-byte global header and the 16-byte record header, little-endian.
std::array<std::uint8_t, 24> write_pcap_global_header(std::uint32_t magic, std::uint16_t version_major,
                                                      std::uint16_t version_minor, std::int32_t thiszone,
                                                      std::uint32_t sigfigs, std::uint32_t snaplen,
                                                      std::uint32_t network);
std::array<std::uint8_t, 16> write_pcap_record(std::uint32_t ts_sec, std::uint32_t ts_usec, std::uint32_t incl_len,
                                               std::uint32_t orig_len);

// Fetches every listed session (a missing one or a failed fetch is logged and
// skipped), then adds them oldest first (a URL that does not parse is logged
// and skipped).
PcapWriter export_sessions_to_pcap(const core::SessionStorage& storage,
                                   std::span<const core::SessionSummary> listed);
// The same over the storage's first page (no filter); "Failed to list
// sessions: {}" when the listing fails.
std::expected<PcapWriter, std::string> export_sessions_to_pcap(const core::SessionStorage& storage);

// Creates or replaces `path` and writes the global header and every frame. The
// first failing step ends the write with its message; the file is then left as
// far as it was written.
std::expected<void, std::string> write_pcap_file(std::span<const PcapFrame> frames,
                                                 const std::filesystem::path& path);

}  // namespace vantrel::storage
