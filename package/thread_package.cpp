#include "thread_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace pkg {

namespace {

// What tells one file from another and a changed file from the one it was. A file
// written in place through SQLite is seen anyway (a connection checks the file's
// change counter before each read), so this is for files replaced or written by
// other means. The kept connection holds its file open, so its inode number is
// not handed to a new file while it is kept.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

bool identify(const std::string& path, Identity* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->modified = st.st_mtim;
  id->changed = st.st_ctim;
  return true;
}

struct Kept {
  std::string path;
  Identity id;
  bool identified = false;  // false: the file could not be looked at; never taken again
  pid_t process = 0;        // a connection is not carried into a forked child
  std::unique_ptr<Package> package;
};

// Closed (by its destructor) when the thread ends.
thread_local Kept kept;

}  // namespace

Package* thread_package(const std::string& path, std::string* error) {
  // The file is looked at before it is opened: a change in between leaves the
  // kept identity behind the file's, so the next call opens it again.
  Identity now;
  bool identified = identify(path, &now);
  pid_t process = ::getpid();
  if (kept.package && identified && kept.identified && kept.process == process && kept.path == path && kept.id == now)
    return kept.package.get();
  kept.package.reset();
  auto opened = Package::open(path, Package::Mode::ReadOnly, error);
  if (!opened) return nullptr;
  kept.path = path;
  kept.id = now;
  kept.identified = identified;
  kept.process = process;
  kept.package = std::move(opened);
  return kept.package.get();
}

void forget_thread_package(const std::string& path) {
  if (kept.package && kept.path == path) kept.package.reset();
}

}  // namespace pkg
