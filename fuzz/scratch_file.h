// One file per process that a harness rewrites for each input, for code that
// reads its input by path. It lives in the memory file system when there is one,
// and goes when the process ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class ScratchFile {
 public:
  ScratchFile(const char* what, const char* suffix) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    path_ = std::string(dir) + "/fw-fuzz-" + what + "-" + std::to_string(getpid()) + suffix;
  }
  ~ScratchFile() {
    std::remove(path_.c_str());
    remove_side_files();
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file's bytes; the journal files SQLite may have left beside it
  // by the previous input go too, so no input sees another's.
  bool write(const uint8_t* data, size_t size) {
    remove_side_files();
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }

 private:
  void remove_side_files() const {
    for (const char* side : {"-wal", "-shm", "-journal"}) std::remove((path_ + side).c_str());
  }
  std::string path_;
};

}  // namespace fuzz
