// Writes every manifest variant (variants.cc) into a directory, one "<name>.yaml" each, for
// validate.mjs.   korvane_manifest_variants <directory>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/k8s/variants.h"

// Rebuilds the given directory from nothing, one file per variant, and stops at the first failure:
// exit code 2 for a wrong argument count, 1 for a filesystem error.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvane_manifest_variants <directory>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // Old output goes first, so a variant since renamed or dropped leaves no stale file for
  // validate.mjs.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "cannot make " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  for (const korvane::k8s::testing::Variant& v : korvane::k8s::testing::ManifestVariants()) {
    std::ofstream out(dir / (v.name + ".yaml"), std::ios::binary);
    out << korvane::k8s::testing::Render(v);
    if (!out) {
      std::cerr << "cannot write " << v.name << "\n";
      return 1;
    }
  }
  return 0;
}
