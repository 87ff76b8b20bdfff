#include "storage/pcap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/status_reason.hpp"
#include "utils/url.hpp"

namespace vantrel::storage {
namespace {

const auto& pcap_log() {
  static const auto log = utils::log::logger("vantrel_storage::pcap");
  return log;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The lines as recorded: a repeated field is its own lines, in its place.
void append_headers(std::vector<std::uint8_t>& out, const utils::HeaderMap& headers) {
  for (const auto& [name, value] : headers.raw_fields()) {
    append(out, name);
    append(out, ": ");
    append(out, value);
    append(out, "\r\n");
  }
}

// The stored bytes; a body file that cannot be read counts as no body.
void append_body(std::vector<std::uint8_t>& out, const core::SessionRecord& record, const core::BodyStorage& body,
                 core::BodyType type, const core::SessionStorage& storage) {
  if (const auto* mem = std::get_if<core::body_storage::Memory>(&body)) {
    out.insert(out.end(), mem->bytes.begin(), mem->bytes.end());
  } else if (std::holds_alternative<core::body_storage::File>(body)) {
    auto bytes = storage.get_session_body(record.id, type);
    if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
  }
}

void put16be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t ms_to_us(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1000;
  return ms > kMax ? std::numeric_limits<std::uint64_t>::max() : ms * 1000;
}

// One direction of a message as consecutive segments from `seq` on, each
// acknowledging `ack`; an empty payload gives none.
void append_segments(std::vector<PcapFrame>& out, std::uint16_t src_port, std::uint16_t dst_port,
                     std::span<const std::uint8_t> payload, std::uint32_t seq, std::uint32_t ack,
                     std::uint64_t timestamp_us) {
  for (std::size_t offset = 0; offset < payload.size(); offset += kMaxSegmentPayload) {
    const std::size_t len = std::min(kMaxSegmentPayload, payload.size() - offset);
    // Sequence numbers count bytes modulo 2^32, as TCP's do.
    const auto at = static_cast<std::uint32_t>(seq + offset);
    out.push_back(PcapFrame{timestamp_us, build_pcap_frame(kPcapLoopback, kPcapLoopback, src_port, dst_port,
                                                           payload.subspan(offset, len), at, ack,
                                                           kTcpPsh | kTcpAck)});
  }
}

PcapFrame control_frame(std::uint16_t src_port, std::uint16_t dst_port, std::uint32_t seq, std::uint32_t ack,
                        std::uint8_t flags, std::uint64_t timestamp_us) {
  return PcapFrame{timestamp_us, build_pcap_frame(kPcapLoopback, kPcapLoopback, src_port, dst_port, {}, seq, ack,
                                                  flags)};
}

// Min-heap order of the waiting responses.
struct LaterFirst {
  template <class P>
  bool operator()(const P& a, const P& b) const {
    return std::pair(a.at_us, a.order) > std::pair(b.at_us, b.order);
  }
};

// Writes all of `bytes`, repeating interrupted and partial writes; the errno of
// a failure, 0 on success.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // The errno of a failed close, 0 on success.
  int close() {
    // Linux releases the descriptor even when close is interrupted.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> build_request_payload(const core::SessionRecord& record, std::string_view path,
                                                std::string_view host, const core::SessionStorage& storage) {
  std::vector<std::uint8_t> out;
  append(out, fmt::format("{} {} HTTP/1.1\r\n", record.method, path));
  append_headers(out, record.request_headers);
  if (record.request_headers.find_ignore_ascii_case("host") == nullptr) {
    append(out, fmt::format("Host: {}\r\n", host));
  }
  append(out, "\r\n");
  append_body(out, record, record.request_body, core::BodyType::Request, storage);
  return out;
}

std::vector<std::uint8_t> build_response_payload(const core::SessionRecord& record,
                                                 const core::SessionStorage& storage) {
  std::vector<std::uint8_t> out;
  append(out, fmt::format("HTTP/1.1 {} {}\r\n", record.status_code, utils::reason_phrase(record.status_code, utils::ReasonPhrases::PcapExport)));
  append_headers(out, record.response_headers);
  append(out, "\r\n");
  append_body(out, record, record.response_body, core::BodyType::Response, storage);
  return out;
}

std::vector<std::uint8_t> build_pcap_frame(const Ipv4Address& src, const Ipv4Address& dst, std::uint16_t src_port,
                                           std::uint16_t dst_port, std::span<const std::uint8_t> payload,
                                           std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  std::vector<std::uint8_t> f(kPcapFrameHeaderLen + payload.size(), 0);
  std::uint8_t* p = f.data();
  // Ethernet: broadcast destination, zero source, IPv4.
  for (int i = 0; i < 6; ++i) p[i] = 0xFF;
  put16be(p + 12, 0x0800);
  // IPv4: no options, Don't Fragment, TTL 64, TCP; checksum left 0.
  p[14] = 0x45;
  put16be(p + 16, static_cast<std::uint16_t>(payload.size() + 40));
  put16be(p + 20, 0x4000);
  p[22] = 64;
  p[23] = 6;
  std::copy(src.begin(), src.end(), p + 26);
  std::copy(dst.begin(), dst.end(), p + 30);
  // TCP: no options, full window; checksum left 0.
  put16be(p + 34, src_port);
  put16be(p + 36, dst_port);
  put32be(p + 38, seq);
  put32be(p + 42, ack);
  p[46] = 0x50;
  p[47] = flags;
  put16be(p + 48, 0xFFFF);
  std::copy(payload.begin(), payload.end(), p + kPcapFrameHeaderLen);
  return f;
}

std::array<std::uint8_t, 24> write_pcap_global_header(std::uint32_t magic, std::uint16_t version_major,
                                                      std::uint16_t version_minor, std::int32_t thiszone,
                                                      std::uint32_t sigfigs, std::uint32_t snaplen,
                                                      std::uint32_t network) {
  std::array<std::uint8_t, 24> h{};
  put32le(h.data(), magic);
  put16le(h.data() + 4, version_major);
  put16le(h.data() + 6, version_minor);
  put32le(h.data() + 8, static_cast<std::uint32_t>(thiszone));
  put32le(h.data() + 12, sigfigs);
  put32le(h.data() + 16, snaplen);
  put32le(h.data() + 20, network);
  return h;
}

std::array<std::uint8_t, 16> write_pcap_record(std::uint32_t ts_sec, std::uint32_t ts_usec, std::uint32_t incl_len,
                                               std::uint32_t orig_len) {
  std::array<std::uint8_t, 16> h{};
  put32le(h.data(), ts_sec);
  put32le(h.data() + 4, ts_usec);
  put32le(h.data() + 8, incl_len);
  put32le(h.data() + 12, orig_len);
  return h;
}

void PcapWriter::emit(PcapFrame&& frame) {
  if (sink_) {
    sink_(std::move(frame));
  } else {
    frames_.push_back(std::move(frame));
  }
}

void PcapWriter::release(std::uint64_t until_us) {
  while (!pending_.empty() && pending_.front().at_us <= until_us) {
    std::pop_heap(pending_.begin(), pending_.end(), LaterFirst{});
    Pending due = std::move(pending_.back());
    pending_.pop_back();
    for (auto& frame : due.frames) emit(std::move(frame));
  }
}

void PcapWriter::finish() { release(std::numeric_limits<std::uint64_t>::max()); }

std::expected<void, std::string> PcapWriter::add_session(const core::SessionRecord& record,
                                                         const core::SessionStorage& storage) {
  auto url = utils::Url::parse(record.url);
  if (!url) return std::unexpected(url.error().to_string());
  // No host, or the empty host of "file:///p", names no server.
  const bool named = url->host_kind() != utils::HostKind::None && url->host_kind() != utils::HostKind::Empty;
  const std::string_view host = named ? url->hostname() : std::string_view("unknown");

  // The request line as the client sent it: path and query (a fragment never
  // leaves the client).
  std::string target(url->pathname());
  target += url->search();
  const auto request = build_request_payload(record, target, host, storage);
  const auto response = build_response_payload(record, storage);
  const std::uint64_t request_at = ms_to_us(record.created_at);
  const std::uint64_t response_at = ms_to_us(saturating_add(record.created_at, record.timing.total_ms));

  // Every exchange its own connection; ports come round again only after
  // 16,384 exchanges, long after their earlier connection closed.
  const auto client = static_cast<std::uint16_t>(kPcapFirstClientPort + sessions_ % 16384);
  constexpr std::uint16_t server = kPcapServerPort;
  // Initial sequence numbers 0: the first byte of each direction is 1.
  const auto request_end = static_cast<std::uint32_t>(1 + request.size());
  const auto response_end = static_cast<std::uint32_t>(1 + response.size());

  // Responses of earlier sessions that are due before this one starts.
  release(request_at);
  emit(control_frame(client, server, 0, 0, kTcpSyn, request_at));
  emit(control_frame(server, client, 0, 1, kTcpSyn | kTcpAck, request_at));
  emit(control_frame(client, server, 1, 1, kTcpAck, request_at));
  std::vector<PcapFrame> out;
  append_segments(out, client, server, request, 1, 1, request_at);
  for (auto& frame : out) emit(std::move(frame));
  out.clear();

  append_segments(out, server, client, response, 1, request_end, response_at);
  out.push_back(control_frame(server, client, response_end, request_end, kTcpFin | kTcpAck, response_at));
  out.push_back(control_frame(client, server, request_end, response_end + 1, kTcpFin | kTcpAck, response_at));
  out.push_back(control_frame(server, client, response_end + 1, request_end + 1, kTcpAck, response_at));
  pending_.push_back(Pending{response_at, sessions_, std::move(out)});
  std::push_heap(pending_.begin(), pending_.end(), LaterFirst{});
  ++sessions_;
  return {};
}

PcapWriter export_sessions_to_pcap(const core::SessionStorage& storage,
                                   std::span<const core::SessionSummary> listed) {
  VANTREL_LOG_INFO(pcap_log(), "Exporting {} sessions to PCAP", listed.size());
  std::vector<core::SessionRecord> records;
  records.reserve(listed.size());
  for (const auto& summary : listed) {
    auto found = storage.get_session(summary.id);
    if (!found) {
      VANTREL_LOG_WARN(pcap_log(), "Failed to get session {}: {}", summary.id, found.error().to_string());
    } else if (!*found) {
      VANTREL_LOG_WARN(pcap_log(), "Session {} not found", summary.id);
    } else {
      records.push_back(std::move(**found));
    }
  }
  // Times run forward through the file.
  std::stable_sort(records.begin(), records.end(),
                   [](const core::SessionRecord& a, const core::SessionRecord& b) { return a.created_at < b.created_at; });
  PcapWriter writer;
  for (const auto& record : records) {
    if (auto added = writer.add_session(record, storage); !added) {
      VANTREL_LOG_WARN(pcap_log(), "Failed to add session {} to PCAP: {}", record.id, added.error());
    }
  }
  writer.finish();
  return writer;
}

std::expected<PcapWriter, std::string> export_sessions_to_pcap(const core::SessionStorage& storage) {
  auto listing = storage.list_sessions(std::nullopt);
  if (!listing) return std::unexpected(fmt::format("Failed to list sessions: {}", listing.error().to_string()));
  return export_sessions_to_pcap(storage, listing->sessions);
}

std::expected<void, std::string> write_pcap_file(std::span<const PcapFrame> frames,
                                                 const std::filesystem::path& path) {
  // Captured traffic: a new file is private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Failed to create file: {}", utils::errno_text(errno)));
  FileCloser file(fd);

  const auto global = write_pcap_global_header(kPcapMagic, 2, 4, 0, 0, kPcapSnapLen, kPcapLinkEthernet);
  if (int err = write_all(fd, global); err != 0) {
    return std::unexpected(fmt::format("Failed to write file header: {}", utils::errno_text(err)));
  }
  for (const auto& frame : frames) {
    const std::uint64_t secs = frame.timestamp_us / 1'000'000;
    const auto ts_sec = static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
    const auto ts_usec = static_cast<std::uint32_t>(frame.timestamp_us % 1'000'000);
    const auto len = static_cast<std::uint32_t>(frame.bytes.size());
    if (int err = write_all(fd, write_pcap_record(ts_sec, ts_usec, len, len)); err != 0) {
      return std::unexpected(fmt::format("Failed to write packet header: {}", utils::errno_text(err)));
    }
    if (int err = write_all(fd, frame.bytes); err != 0) {
      return std::unexpected(fmt::format("Failed to write packet data: {}", utils::errno_text(err)));
    }
  }
  // A failed close can mean lost data: not a success.
  if (int err = file.close(); err != 0) {
    return std::unexpected(fmt::format("Failed to close file: {}", utils::errno_text(err)));
  }
  return {};
}

}  // namespace vantrel::storage
