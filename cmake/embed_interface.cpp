// The build step that puts the built web interface into the program: every
// file under the given folder, brotli-compressed into one blob that the
// generated source includes, with the table of keys and sizes, the hash source
// of every script file and the hash sources of every page's inline scripts.
// Pages get the style nonce token on their inline style elements here.
//
//   embed_interface <folder> <out.cpp> <out.bin>
//
// A missing folder gives an empty table.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/sha.h>

#include "shell/inline_sources.hpp"

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string key;
  std::string content;  // as served, before compression
  std::vector<std::string> page_scripts;
  bool page = false;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

bool compress(std::string_view input, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out.resize(size);
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal holding exactly `text`.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f || c == '?') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string hex_digest(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (const unsigned char b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Backslashes and quotes escaped for the assembler's string.
std::string asm_path(const fs::path& path) {
  std::string out;
  for (const char c : fs::absolute(path).string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_interface <folder> <out.cpp> <out.bin>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_bin = argv[3];

  std::vector<Input> inputs;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      Input input;
      input.key = "/" + it->path().lexically_relative(folder).generic_string();
      if (!read_file(it->path(), input.content)) {
        std::cerr << "embed_interface: cannot read " << it->path() << "\n";
        return 1;
      }
      if (input.key.ends_with(".html")) {
        auto prepared = vantrel::app::shell::prepare_page(input.content);
        input.content = std::move(prepared.text);
        input.page_scripts = std::move(prepared.script_hashes);
        input.page = true;
      }
      inputs.push_back(std::move(input));
    }
    if (ec) {
      std::cerr << "embed_interface: cannot list " << folder << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });

  std::string blob;
  std::string files;
  std::string scripts;
  std::string pages;
  std::string page_arrays;
  std::size_t page_count = 0;
  for (const Input& input : inputs) {
    std::string packed;
    if (!compress(input.content, packed)) {
      std::cerr << "embed_interface: cannot compress " << input.key << "\n";
      return 1;
    }
    files += "    {" + literal(input.key) + ", " + std::to_string(blob.size()) + "u, " + std::to_string(packed.size()) +
             "u, " + std::to_string(input.content.size()) + "u},\n";
    blob += packed;
    if (input.key.ends_with(".js")) scripts += "    " + literal(vantrel::app::shell::sha256_source(input.content)) + ",\n";
    if (input.page && !input.page_scripts.empty()) {
      const std::string name = "kPage" + std::to_string(page_count++);
      page_arrays += "constexpr std::string_view " + name + "[] = {\n";
      for (const std::string& source : input.page_scripts) page_arrays += "    " + literal(source) + ",\n";
      page_arrays += "};\n";
      pages += "    {" + literal(input.key) + ", " + name + "},\n";
    }
  }

  std::string cpp =
      "// Generated by the build from the interface's files; not to be edited.\n"
      "#include \"shell/embedded_files.hpp\"\n\n"
      "namespace vantrel::app::shell::detail {\n\n";
  if (inputs.empty()) {
    cpp += "DistTable dist_table() { return {}; }\n";
  } else {
    cpp += "// The blob's digest: a changed blob changes this source too.\n"
           "extern \"C\" const char vantrel_interface_blob_digest[] = \"" + hex_digest(blob) + "\";\n\n"
           "__asm__(\".section .rodata\\n\"\n"
           "        \".balign 16\\n\"\n"
           "        \".hidden vantrel_interface_blob\\n\"\n"
           "        \".global vantrel_interface_blob\\n\"\n"
           "        \"vantrel_interface_blob:\\n\"\n"
           "        \".incbin \\\"" + asm_path(out_bin) + "\\\"\\n\"\n"
           "        \".previous\\n\");\n"
           "extern \"C\" const char vantrel_interface_blob[];\n\n"
           "namespace {\n\n"
           "constexpr DistFile kFiles[] = {\n" + files + "};\n\n";
    cpp += scripts.empty() ? "" : "constexpr std::string_view kScripts[] = {\n" + scripts + "};\n\n";
    cpp += page_arrays;
    cpp += pages.empty() ? "" : "constexpr DistPageHashes kPages[] = {\n" + pages + "};\n\n";
    cpp += "}  // namespace\n\n"
           "DistTable dist_table() {\n"
           "  return {vantrel_interface_blob, kFiles, ";
    cpp += scripts.empty() ? "{}, " : "kScripts, ";
    cpp += pages.empty() ? "{}};\n" : "kPages};\n";
    cpp += "}\n";
  }
  cpp += "\n}  // namespace vantrel::app::shell::detail\n";

  if (!write_file(out_bin, blob) || !write_file(out_cpp, cpp)) {
    std::cerr << "embed_interface: cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}
