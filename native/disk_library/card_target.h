// One opened card: an image file or a block device, read and written in whole
// 512-byte sectors, never past the capacity found at opening.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace disk {

constexpr int64_t kSectorSize = 512;

class CardTarget {
 public:
  // Opens `path` for reading and writing. Null with `error` set when the path is
  // missing, neither a regular file nor a block device, a block device that is
  // mounted or holds a mounted partition, or cannot be opened.
  static std::unique_ptr<CardTarget> open(const std::string& path, std::string* error);
  ~CardTarget();
  CardTarget(const CardTarget&) = delete;
  CardTarget& operator=(const CardTarget&) = delete;

  // Whole sectors: the file's size or the device's size, divided by 512.
  int64_t sectors() const { return sectors_; }
  // Uses the card only up to `sectors`, the capacity its user was told.
  void limit_to(int64_t sectors) {
    if (sectors < sectors_) sectors_ = sectors;
  }

  // Transfers up to `count` sectors from sector `first`, stopping at the capacity;
  // loops over short transfers. Answers the whole sectors transferred.
  int64_t read(int64_t first, int64_t count, uint8_t* buffer, std::string* error);
  // A run of zero sectors in `buffer` is not written as data: on an image file it
  // is left as a hole or punched into one, on a block device the kernel is asked
  // to zero it; where neither can be done its zeros are written. The card reads
  // back the same either way, and the answer counts the run as written.
  int64_t write(int64_t first, int64_t count, const uint8_t* buffer, std::string* error);
  // Flushes every write to the device (fsync).
  bool flush(std::string* error);

  // Caps each system call at `bytes` (0: none), to exercise the loops.
  void set_transfer_limit(size_t bytes) { limit_ = bytes; }

 private:
  CardTarget(int fd, int64_t sectors, bool block_device) : fd_(fd), sectors_(sectors), block_device_(block_device) {}
  size_t chunk(size_t remaining) const { return limit_ && remaining > limit_ ? limit_ : remaining; }
  // Writes `total` bytes at byte `base`: the data, zeros, or a zeroed range. Each
  // answers the bytes done, with `error` set when that is fewer.
  size_t put(const uint8_t* data, size_t total, off_t base, std::string* error);
  size_t put_zeros(size_t total, off_t base, std::string* error);
  size_t zero(size_t total, off_t base, std::string* error);
  int fd_;
  int64_t sectors_;
  bool block_device_;
  size_t limit_ = 0;
};

// The system calls of a card that a test cannot steer with an image file; tests
// replace them to see what the card does when they fail or whether they ran.
struct SystemCalls {
  int (*block_size)(int fd, uint64_t* bytes);  // the size of a block device (BLKGETSIZE64)
  int (*sync)(int fd);                         // the sync of the card's writes (fsync)
  // The kernel's zeroing of a byte range of a block device (fallocate with
  // FALLOC_FL_ZERO_RANGE); fails where the device cannot do it.
  int (*zero_range)(int fd, off_t offset, off_t length);
  bool files_are_block_devices = false;        // take an image file for a block device
};
SystemCalls& system_calls();

// Why the block device `device` must not be written: "" when it is free, else a
// text naming the mount of the device itself or of one of its partitions. Reads
// the mount table `mountinfo_path` (the format of /proc/self/mountinfo) and the
// device tree under `sysfs_block` (/sys/dev/block).
std::string mounted_use(dev_t device, const std::string& mountinfo_path = "/proc/self/mountinfo",
                        const std::string& sysfs_block = "/sys/dev/block");

}  // namespace disk
