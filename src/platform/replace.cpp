// Replacing a file by a new one written beside it: nameless (O_TMPFILE)
// while it is written, linked under a private name once whole, and renamed
// over the old name. Readers that have the old file open keep reading it.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"

namespace platform {

namespace {

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `path` that no one else picks at the same moment.
std::string PrivateName(const std::string& path, unsigned attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char tail[64];
  std::snprintf(tail, sizeof tail, ".new-%ld-%lx-%u", static_cast<long>(::getpid()),
                static_cast<unsigned long>(now.tv_nsec), attempt);
  return path + tail;
}

int SyncDirectoryOf(const std::string& path) {
  const int dir = ::open(DirectoryPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  // Some file systems cannot sync a directory; the rename is done either way.
  const int err = ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dir);
  return err;
}

}  // namespace

Replacement::~Replacement() { AbandonReplacement(*this); }

int TryBeginReplacement(Replacement& r, const std::string& path, const File& like) {
  AbandonReplacement(r);
  struct stat st {};
  if (!like.IsOpen()) return EBADF;
  if (::fstat(like.fd, &st) != 0) return errno;
  const mode_t mode = st.st_mode & 07777;
  r.path = path;
  r.file.name = path;
  int fd = ::open(DirectoryPart(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    std::string name = path + ".new-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    r.tempName = name;
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    if (!r.tempName.empty()) ::unlink(r.tempName.c_str());
    r.tempName.clear();
    return err;
  }
  r.file.fd = fd;
  return 0;
}

int TryCommitReplacement(Replacement& r) {
  if (!r.file.IsOpen()) return EBADF;
  int err = ::fsync(r.file.fd) == 0 ? 0 : errno;
  if (!err && r.tempName.empty()) {
    // Linked under a private name first: rename takes names only.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.file.fd);
    for (unsigned attempt = 0;; attempt++) {
      const std::string name = PrivateName(r.path, attempt);
      if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        r.tempName = name;
        break;
      }
      if (errno != EEXIST || attempt == 16) {
        err = errno;
        break;
      }
    }
  }
  if (!err && ::rename(r.tempName.c_str(), r.path.c_str()) != 0) err = errno;
  if (err) {
    AbandonReplacement(r);
    return err;
  }
  r.tempName.clear();
  SyncDirectoryOf(r.path);
  // Its bytes reached the disk before the rename: a failed close loses none.
  TryClose(r.file);
  return 0;
}

void AbandonReplacement(Replacement& r) {
  if (!r.tempName.empty()) ::unlink(r.tempName.c_str());
  r.tempName.clear();
  if (r.file.IsOpen()) TryClose(r.file);
}

}  // namespace platform
