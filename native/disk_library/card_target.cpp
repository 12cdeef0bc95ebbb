#include "card_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace disk {

namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string dev_name(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

// The device's directory in the sysfs device tree, "" when there is none.
std::string sysfs_path(const std::string& sysfs_block, dev_t d) {
  std::string link = sysfs_block + "/" + dev_name(d);
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) return "";
  std::string out(real);
  std::free(real);
  return out;
}

struct Mount {
  dev_t device;        // st_dev of the mounted file system
  dev_t source;        // the source's device number when it is a block device node, else 0
  std::string point;   // where it is mounted (as the table writes it)
  std::string source_text;
};

std::vector<Mount> read_mounts(const std::string& mountinfo_path) {
  std::vector<Mount> out;
  std::ifstream in(mountinfo_path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
    Mount m{makedev(maj, min), 0, f[4], ""};
    for (size_t i = 5; i + 2 < f.size(); ++i)
      if (f[i] == "-") {
        m.source_text = f[i + 2];
        break;
      }
    struct stat st{};
    if (!m.source_text.empty() && m.source_text[0] == '/' && ::stat(m.source_text.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode))
      m.source = st.st_rdev;
    out.push_back(m);
  }
  return out;
}

int block_size_query(int fd, uint64_t* bytes) { return ::ioctl(fd, BLKGETSIZE64, bytes); }

int zero_range_request(int fd, off_t offset, off_t length) {
  return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, length);
}

}  // namespace

SystemCalls& system_calls() {
  static SystemCalls calls{&block_size_query, &::fsync, &zero_range_request};
  return calls;
}

std::string mounted_use(dev_t device, const std::string& mountinfo_path, const std::string& sysfs_block) {
  std::string own = sysfs_path(sysfs_block, device);
  for (const Mount& m : read_mounts(mountinfo_path)) {
    for (dev_t d : {m.device, m.source}) {
      if (d == 0) continue;
      if (d == device) return "is mounted at " + m.point;
      std::string other = sysfs_path(sysfs_block, d);
      if (!own.empty() && other.size() > own.size() && other.compare(0, own.size() + 1, own + "/") == 0)
        return "holds partition " + dev_name(d) + " (" + m.source_text + "), mounted at " + m.point;
    }
  }
  return "";
}

std::unique_ptr<CardTarget> CardTarget::open(const std::string& path, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *error = errno_text("card target " + path, errno);
    return nullptr;
  }
  bool block = S_ISBLK(st.st_mode) || (system_calls().files_are_block_devices && S_ISREG(st.st_mode));
  if (!block && !S_ISREG(st.st_mode)) {
    *error = "card target " + path + " is neither an image file nor a block device";
    return nullptr;
  }
  if (block) {
    // Checked before the device is even opened: a card whose file system is in
    // use is never touched.
    std::string use = mounted_use(st.st_rdev);
    if (!use.empty()) {
      *error = "card target " + path + " " + use + "; unmount it first, it is not written";
      return nullptr;
    }
  }
  // O_EXCL on a block device also fails while the kernel holds it (mounted,
  // swap, a device-mapper table).
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (block ? O_EXCL : 0));
  if (fd < 0) {
    int err = errno;
    *error = err == EBUSY ? "card target " + path + " is in use by the system; it is not written"
                          : errno_text("card target " + path, err);
    return nullptr;
  }
  int64_t bytes = 0;
  if (block) {
    uint64_t size = 0;
    if (system_calls().block_size(fd, &size) != 0) {
      *error = errno_text("size of block device " + path, errno);
      ::close(fd);
      return nullptr;
    }
    bytes = static_cast<int64_t>(size);
  } else {
    bytes = static_cast<int64_t>(st.st_size);
  }
  return std::unique_ptr<CardTarget>(new CardTarget(fd, bytes / kSectorSize, block));
}

CardTarget::~CardTarget() { ::close(fd_); }

int64_t CardTarget::read(int64_t first, int64_t count, uint8_t* buffer, std::string* error) {
  if (first < 0 || count <= 0 || first >= sectors_) return 0;
  if (count > sectors_ - first) count = sectors_ - first;
  size_t total = static_cast<size_t>(count * kSectorSize), done = 0;
  off_t base = static_cast<off_t>(first * kSectorSize);
  while (done < total) {
    ssize_t n = ::pread(fd_, buffer + done, chunk(total - done), base + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno_text("read of sector " + std::to_string(first + static_cast<int64_t>(done) / kSectorSize), errno);
      break;
    }
    if (n == 0) break;  // the end, earlier than its size said
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done) / kSectorSize;
}

namespace {

// Runs of at least this many all-zero sectors are not written as data (4 KiB, the
// block of the usual file systems): a shorter run costs less written than asked for.
constexpr int64_t kZeroRunSectors = 8;

bool zero_sector(const uint8_t* p) {
  uint64_t any = 0;
  for (int64_t i = 0; i < kSectorSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  return any == 0;
}

// The sectors from `p` on (at most `count`) that are all zero, as a count.
int64_t zero_run(const uint8_t* p, int64_t count) {
  int64_t n = 0;
  while (n < count && zero_sector(p + n * kSectorSize)) ++n;
  return n;
}

// Zeros for writing a zero range where the kernel cannot be asked to zero it.
alignas(4096) const uint8_t kZeros[1 << 20] = {};

}  // namespace

size_t CardTarget::put(const uint8_t* data, size_t total, off_t base, std::string* error) {
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::pwrite(fd_, data + done, chunk(total - done), base + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = errno_text("write of sector " + std::to_string((base + static_cast<off_t>(done)) / kSectorSize),
                          n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t CardTarget::put_zeros(size_t total, off_t base, std::string* error) {
  size_t done = 0;
  while (done < total) {
    size_t n = std::min(total - done, sizeof kZeros);
    size_t put_now = put(kZeros, n, base + static_cast<off_t>(done), error);
    done += put_now;
    if (put_now < n) break;
  }
  return done;
}

size_t CardTarget::zero(size_t total, off_t base, std::string* error) {
  off_t length = static_cast<off_t>(total);
  if (!block_device_) {
    // An image file: a range that is a hole already reads as zeros (a fresh sparse
    // image is all hole); any other range is punched out, which reads as zeros too.
    off_t data = ::lseek(fd_, base, SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && data >= base + length)) return total;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, base, length) == 0) return total;
  } else {
    // A block device: the kernel zeroes the range where the device can do so.
    if (system_calls().zero_range(fd_, base, length) == 0) return total;
  }
  return put_zeros(total, base, error);  // the file system or device cannot: write them
}

int64_t CardTarget::write(int64_t first, int64_t count, const uint8_t* buffer, std::string* error) {
  if (first < 0 || count <= 0 || first >= sectors_) return 0;
  if (count > sectors_ - first) count = sectors_ - first;
  // Data goes to the card as it is; runs of zero sectors are zeroed in place
  // without being written (see zero), and read back the same.
  int64_t at = 0;
  while (at < count) {
    const uint8_t* p = buffer + at * kSectorSize;
    int64_t zeros = zero_run(p, count - at);
    int64_t n = zeros >= kZeroRunSectors ? zeros : 0;
    if (n == 0) {  // data up to the next zero run that is worth not writing
      n = zeros;
      while (at + n < count) {
        int64_t z = zero_run(buffer + (at + n) * kSectorSize, std::min<int64_t>(kZeroRunSectors, count - at - n));
        if (z >= kZeroRunSectors) break;
        n += z == 0 ? 1 : z;
      }
    }
    size_t bytes = static_cast<size_t>(n * kSectorSize);
    off_t base = static_cast<off_t>((first + at) * kSectorSize);
    size_t done = zeros >= kZeroRunSectors ? zero(bytes, base, error) : put(p, bytes, base, error);
    at += static_cast<int64_t>(done) / kSectorSize;
    if (done < bytes) break;
  }
  return at;
}

bool CardTarget::flush(std::string* error) {
  if (system_calls().sync(fd_) == 0) return true;
  *error = errno_text("flush of the card", errno);
  return false;
}

}  // namespace disk
