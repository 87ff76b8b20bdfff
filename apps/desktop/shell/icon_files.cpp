#include "shell/icon_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "api/favicon.hpp"
#include "platform/process_icons.hpp"

namespace vantrel::app::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyPurpose = "vantrel icon files";

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Raster images only: a vector image is a document that can hold scripts.
constexpr std::array<MediaType, 8> kMediaTypes{{
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
}};

// Whether `path` is `folder` itself or below it, both already resolved.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder shows as an empty last element.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string icon_file_key(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(kKeyPurpose.data()), kKeyPurpose.size(), digest.data(), &length);
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

std::vector<fs::path> icon_cache_folders(const platform::Folders& folders) {
  std::vector<fs::path> out;
  if (auto sites = api::favicon::favicon_cache_folder(folders)) out.push_back(std::move(*sites));
  if (auto programs = platform::icon_cache_folder(folders)) out.push_back(std::move(*programs));
  return out;
}

std::optional<std::string_view> icon_media_type(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const MediaType& known : kMediaTypes) {
    if (extension == known.extension) return known.type;
  }
  return std::nullopt;
}

std::optional<IconFile> read_icon_file(std::span<const fs::path> folders, std::string_view requested) {
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path asked(requested);
  if (!asked.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(asked, ec);
  if (ec) return std::nullopt;
  const auto media_type = icon_media_type(real);
  if (!media_type) return std::nullopt;
  bool inside = false;
  for (const fs::path& folder : folders) {
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) continue;
    if (is_inside(real, real_folder)) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::nullopt;
  // The resolved path holds no link, so a link put in its place since is not
  // followed; a FIFO there does not make the open wait.
  const Descriptor fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size <= 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxIconFileBytes) return std::nullopt;
  IconFile file{*media_type, std::string(static_cast<std::size_t>(st.st_size), '\0')};
  std::size_t done = 0;
  while (done < file.body.size()) {
    const ssize_t n = ::read(fd.get(), file.body.data() + done, file.body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return file;
}

}  // namespace vantrel::app::shell
