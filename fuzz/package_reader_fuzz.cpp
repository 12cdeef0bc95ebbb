// The package reader on any file: the input is the package file itself. Every
// member is listed, sized and read whole and in parts, as the script, host and
// disk libraries read packages.
#include "package_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("package", ".fw");
  if (!file.write(data, size)) return 0;

  std::string error;
  auto package = pkg::Package::open(file.path(), pkg::Package::Mode::ReadOnly, &error);
  if (!package) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<std::string> names = package->members();
  names.push_back(pkg::kConfigMember);
  names.push_back("no such member");
  std::vector<uint8_t> part(4096);
  for (const std::string& name : names) {
    auto size = package->size_of(name);
    // As the libraries read a configuration member: whole, up to its limit.
    auto whole = package->read_all(name, pkg::kConfigLimit);
    if (whole && (!size || whole->size() != *size)) std::abort();  // read_all answers exactly the stated size
    if (whole && whole->size() > pkg::kConfigLimit) std::abort();  // and never more than the limit
    size_t n = size ? *size : 0;
    for (size_t offset : {size_t{0}, n / 2, n ? n - 1 : 0, n, n + 1}) {
      auto got = package->read(name, offset, part.data(), part.size());
      if (got && *got > part.size()) std::abort();  // never past the caller's capacity
      if (got && whole && offset < whole->size() && *got != 0 &&
          std::vector<uint8_t>(whole->begin() + offset, whole->begin() + offset + *got) !=
              std::vector<uint8_t>(part.begin(), part.begin() + *got))
        std::abort();  // a part is the same bytes as the whole has there
    }
  }
  return 0;
}
