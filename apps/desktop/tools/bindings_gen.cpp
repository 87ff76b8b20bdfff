// vantrel_bindings: writes the interface's TypeScript bindings from the
// command table.
//
//   vantrel_bindings                 the module on standard output
//   vantrel_bindings FILE            the module into FILE (only when it changed)
//   vantrel_bindings --check FILE    exit 1 when FILE differs from the module
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_description.hpp"
#include "api/commands.hpp"
#include "api/type_description.hpp"
#include "tools/typescript_bindings.hpp"

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int usage() {
  std::cerr << "usage: vantrel_bindings [FILE | --check FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace api = vantrel::app::api;
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc > 3 || (argc == 3 && !check) || (argc == 2 && argv[1][0] == '-')) return usage();

  api::TypeRegistry registry;
  const auto commands = api::collect_command_specs(registry);
  const auto module = vantrel::app::tools::typescript_bindings(commands, registry);
  if (!module) {
    std::cerr << "vantrel_bindings: " << module.error() << "\n";
    return 1;
  }
  if (argc == 1) {
    std::cout << *module;
    return std::cout.good() ? 0 : 1;
  }

  const std::string path = argv[argc - 1];
  const std::optional<std::string> current = read_file(path);
  if (check) {
    if (current == *module) return 0;
    std::cerr << path << (current ? " differs from" : " is missing; it holds")
              << " the bindings the command table gives.\nRegenerate it with scripts/bindings and commit it.\n";
    return 1;
  }
  // An unchanged file keeps its time stamp, so nothing that depends on it rebuilds.
  if (current == *module) return 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *module;
  out.close();
  if (!out) {
    std::cerr << "vantrel_bindings: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
