// Memory straight from the system as an anonymous mapping: it reads all zeros and
// costs nothing resident until a page of it is first written. Plain C++; the
// caller decides whether to let the interpreter lock go around these calls.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace fw {

// `size` bytes (at least 1) of fresh zeroed memory, or nullptr. Large pages where
// the system offers them on request: a block that fills with megabytes takes a
// handful of page faults instead of thousands, and one read but never written
// maps the shared zero page.
inline void* map_anonymous(size_t size) {
  if (size == 0) size = 1;
#ifdef _WIN32
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (size >= (size_t{4} << 20)) madvise(m, size, MADV_HUGEPAGE);
#endif
  return m;
#endif
}

// Gives back what map_anonymous(size) answered.
inline void unmap_anonymous(void* data, size_t size) {
  if (!data) return;
  if (size == 0) size = 1;
#ifdef _WIN32
  (void)size;
  VirtualFree(data, 0, MEM_RELEASE);
#else
  munmap(data, size);
#endif
}

// Owns one anonymous mapping for its lifetime.
class AnonymousMemory {
 public:
  explicit AnonymousMemory(size_t size) : size_(size), data_(static_cast<unsigned char*>(map_anonymous(size))) {}
  ~AnonymousMemory() { unmap_anonymous(data_, size_); }
  AnonymousMemory(const AnonymousMemory&) = delete;
  AnonymousMemory& operator=(const AnonymousMemory&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  size_t size_;
  unsigned char* data_;
};

}  // namespace fw
