/*
 * Wraps POSIX descriptors for the File type: opening, creating, locking, reading, writing,
 * stamping and closing files, and making and clearing held work directories. Opens go through
 * OpenFd, which closes whatever f held and records the name for messages. It falls back to
 * OpenByParts when the path is too long for one call. A File whose source is set sends reads and
 * sizes to SourceReadAt and SourceSize instead of its descriptor. Try functions return 0 or errno;
 * the others end in RunTimeError through StopOpen or RequireOpen.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "platform/process.h"
#include "platform/source.h"

namespace platform {

namespace {

int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    // Every descriptor gets close-on-exec, and an open cut short by a signal is retried.
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path longer than the system takes in one call (PATH_MAX) is walked one
// folder at a time, each opened relative to the one before. Returns the
// descriptor, or -1 with errno set.
int OpenByParts(const std::string& path, int flags, mode_t mode) {
  // Opens each folder before the last slash as an O_PATH handle relative to the one before. For
  // "/a/b/c" it opens "/", then "a", then "b", and finally "c" inside "b" with the caller's flags.
  // OpenFd calls it only for a path that holds a slash, so a slash is always found.
  const size_t slash = path.find_last_of('/');
  int dir = AT_FDCWD;
  size_t start = 0;
  if (path[0] == '/') {
    dir = OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
    start = 1;
  }
  while (dir != -1 && start < slash) {
    const size_t end = path.find('/', start);
    if (end > start) {
      const int next = OpenAt(dir, path.substr(start, end - start).c_str(), O_PATH | O_DIRECTORY, 0);
      // errno is saved over close, which could otherwise overwrite the open's failure reported to
      // the caller.
      const int err = errno;
      if (dir != AT_FDCWD) ::close(dir);
      errno = err;
      dir = next;
    }
    start = end + 1;
  }
  if (dir == -1) return -1;
  const int fd = OpenAt(dir, path.c_str() + slash + 1, flags, mode);
  const int err = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = err;
  return fd;
}

int OpenFd(File& f, const std::string& path, int flags, mode_t mode) {
  if (f.IsOpen()) TryClose(f);
  // The name is set before the open, so a failure's message names the path that was tried.
  f.name = path;
  int fd = OpenAt(AT_FDCWD, path.c_str(), flags, mode);
  if (fd < 0 && errno == ENAMETOOLONG && path.find('/') != std::string::npos) fd = OpenByParts(path, flags, mode);
  if (fd < 0) return errno;
  f.fd = fd;
  return 0;
}

[[noreturn]] void StopOpen(const File& f, int err) { RunTimeError(OpenErrorCode(err), f.name, ErrorText(err)); }

void RequireOpen(const File& f) {
  if (!f.IsOpen()) RunTimeError(kFileNotOpen, f.name, "file not open");
}

int WriteAllAt(int fd, const void* buf, size_t n, uint64_t pos) {
  const char* p = static_cast<const char*>(buf);
  // pwrite may write less than asked, so the loop goes on until all is written; the file offset
  // does not move.
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += r;
    pos += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int LockFd(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void CloseFd(File& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// The directory part of a path: "." for a bare name, "/" for "/name".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t CurrentUmask() {
  // umask can only be read by setting it, so it is set and put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The file's content and lock first, then its name: `tmp` is a nameless or
// private file, linked to `path` only when it is complete.
int PublishLocked(File& f, int fd, const std::string& path, const void* bytes, size_t n, const char* from) {
  // The lock is taken before linkat, so the name never leads to an unlocked file. An existing path
  // makes linkat give EEXIST. On any failure the descriptor is closed and f stays closed.
  int err = WriteAllAt(fd, bytes, n, 0);
  if (!err) err = LockFd(fd, LOCK_EX);
  if (!err && ::linkat(AT_FDCWD, from, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
  if (err) {
    ::close(fd);
    return err;
  }
  f.fd = fd;
  return 0;
}

}  // namespace

File::~File() {
  if (fd >= 0) ::close(fd);
}

File::File(File&& other) noexcept : fd(other.fd), name(std::move(other.name)), source(std::move(other.source)) {
  other.fd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    name = std::move(other.name);
    source = std::move(other.source);
    other.fd = -1;
  }
  return *this;
}

int TryOpen(File& f, const std::string& path, Access access) {
  // Non-blocking, so that a FIFO given where a file belongs never hangs the
  // open; regular files read the same either way.
  return OpenFd(f, path, access == Access::ReadOnly ? O_RDONLY | O_NONBLOCK : O_RDWR | O_NONBLOCK, 0);
}

void Open(File& f, const std::string& path, Access access) {
  if (int err = TryOpen(f, path, access)) StopOpen(f, err);
}

OpenResult TryOpenRegular(File& f, const std::string& path, Access access) {
  if (f.IsOpen()) TryClose(f);
  f.name = path;
  struct stat st {};
  // The stat before opening keeps devices and FIFOs from being opened at all; the fstat after the
  // open catches a name swapped in between.
  if (::stat(path.c_str(), &st) != 0) return {errno};
  if (!S_ISREG(st.st_mode)) return {0, true};
  // Non-blocking, in case the name was swapped for a FIFO in between.
  const int flags = (access == Access::ReadOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY;
  // Walking an OMZ file is thousands of small reads, and each would weigh
  // an access-time update. Only the owner may skip it.
  int err = access == Access::ReadOnly ? OpenFd(f, path, flags | O_NOATIME, 0) : EPERM;
  // O_NOATIME gives EPERM to a process that does not own the file, so the open is repeated without
  // it.
  if (err == EPERM) err = OpenFd(f, path, flags, 0);
  if (err) return {err};
  if (::fstat(f.fd, &st) != 0) {
    err = errno;
    CloseFd(f);
    return {err};
  }
  if (!S_ISREG(st.st_mode)) {
    CloseFd(f);
    return {0, true};
  }
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

int TryCreateLocked(File& f, const std::string& path, const void* bytes, size_t n) {
  if (f.IsOpen()) TryClose(f);
  f.name = path;
  const std::string dir = DirectoryOf(path);
  // A nameless file in the same directory, linked once it is complete.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const int err = PublishLocked(f, fd, path, bytes, n, proc);
    // EEXIST ends the attempt, since every other way would meet the same name; other failures fall
    // through to the next way. EOPNOTSUPP, EISDIR and EINVAL from the open mean there are no
    // nameless files here.
    if (err == 0 || err == EEXIST) return err;
    // No /proc, or a file system without links: try the next way.
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  // A private name beside it, linked, then dropped.
  std::string tmp = path + ".XXXXXX";
  fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  // mkostemp creates the file with mode 0600; the fchmod below widens it to what an open with 0666
  // would give, which is 0644 under umask 022.
  if (fd >= 0) {
    ::fchmod(fd, 0666 & ~CurrentUmask());
    const int err = PublishLocked(f, fd, path, bytes, n, tmp.c_str());
    ::unlink(tmp.c_str());
    // The private name is removed whether or not the link was made; on success, path alone names
    // the file.
    if (err == 0 || err == EEXIST) return err;
  }
  // Last resort (no links at all): the name appears empty for a moment.
  if (int err = OpenFd(f, path, O_RDWR | O_CREAT | O_EXCL, 0666)) return err;
  int err = LockFd(f.fd, LOCK_EX);
  if (!err) err = WriteAllAt(f.fd, bytes, n, 0);
  // The lock comes before the content, as in PublishLocked. On failure, the name this call created
  // is removed.
  if (err) {
    ::unlink(path.c_str());
    CloseFd(f);
  }
  return err;
}

int TryCreatePrivate(File& f, const std::string& path) {
  // O_EXCL makes an existing file EEXIST. O_NOFOLLOW turns a symbolic link at path into ELOOP,
  // which is reported as EACCES.
  int err = OpenFd(f, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (err == 0) {
    // fchmod sets 0600 whatever the umask left. LOCK_NB makes a lock held elsewhere fail at once
    // with EWOULDBLOCK.
    if (::fchmod(f.fd, 0600) != 0 || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) err = errno;
  } else if (err == EEXIST) {
    // A leftover: reused only when it is one of ours that no run holds.
    err = OpenFd(f, path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    struct stat st {};
    if (err) {
      if (err == ELOOP) err = EACCES;  // a symbolic link
      return err;
    }
    // A leftover is reused only if it is a regular file of this user with exactly mode 0600 and a
    // single link; it is then locked and emptied.
    if (::fstat(f.fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
      err = EACCES;
    } else if (st.st_nlink != 1) {
      err = EMLINK;
    } else if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      err = errno;
    } else if (::ftruncate(f.fd, 0) != 0) {
      err = errno;
    }
    if (!err) ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  } else if (err == ELOOP) {
    err = EACCES;
  }
  // Any failure leaves f closed.
  if (err) CloseFd(f);
  return err;
}

int TryCreateAnonymous(File& f, const std::string& directory) {
  if (f.IsOpen()) TryClose(f);
  f.name = directory;
  // O_TMPFILE gives a file with no name from the start. Without it, a private name is made and
  // unlinked at once, leaving only the descriptor.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    std::string tmp = directory + "/.anon-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    ::unlink(tmp.c_str());
  }
  f.fd = fd;
  return 0;
}

int TryLock(File& f, LockKind kind, int waitMs) {
  if (!f.IsOpen()) return EBADF;
  if (f.source) return EOPNOTSUPP;
  const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  constexpr int kStepMs = 20;
  // Non-blocking tries come 20 ms apart until waitMs has passed. With waitMs 50 the tries come at
  // 0, 20, 40 and 60 ms; with 0 there is one try. Failures other than EWOULDBLOCK return at once.
  for (int waited = 0;; waited += kStepMs) {
    const int err = LockFd(f.fd, operation);
    if (err != EWOULDBLOCK) return err;
    if (waited >= waitMs) return EWOULDBLOCK;
    const timespec step{0, kStepMs * 1000000L};
    ::nanosleep(&step, nullptr);
  }
}

void Unlock(File& f) {
  if (f.IsOpen()) ::flock(f.fd, LOCK_UN);
}

bool StillNamed(const File& f, const std::string& path) {
  struct stat open {}, named {};
  // A link count of 0 means the open file was removed; otherwise the name must lead to the same
  // device and inode.
  if (!f.IsOpen() || ::fstat(f.fd, &open) != 0 || open.st_nlink == 0) return false;
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

long TryReadAt(const File& f, uint64_t pos, void* buf, size_t n) {
  if (f.source) return SourceReadAt(*f.source, pos, buf, n);
  if (!f.IsOpen()) {
    errno = EBADF;
    return -1;
  }
  // off_t cannot hold a position past INT64_MAX, so such a read is answered as if at the end.
  if (pos > static_cast<uint64_t>(INT64_MAX)) return 0;  // beyond any file
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  // pread may return less than asked; the loop goes on until n bytes or the end, so a short count
  // means the end was reached.
  while (got < n) {
    ssize_t r = ::pread(f.fd, p + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

void ReadExactAt(const File& f, uint64_t pos, void* buf, size_t n) {
  RequireOpen(f);
  long r = TryReadAt(f, pos, buf, n);
  if (r < 0) RunTimeError(kReadError, f.name, ErrorText(errno));
  if (static_cast<size_t>(r) != n) RunTimeError(kReadError, f.name, "unexpected end of file");
}

int TryWriteAt(File& f, uint64_t pos, const void* buf, size_t n) {
  if (!f.IsOpen()) return EBADF;
  return WriteAllAt(f.fd, buf, n, pos);
}

int TryWrite(File& f, const void* buf, size_t n) {
  if (!f.IsOpen()) return EBADF;
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // Unlike TryWriteAt, this writes at the file offset and moves it.
    ssize_t r = ::write(f.fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

void Seek(File& f, uint64_t pos) {
  RequireOpen(f);
  if (::lseek(f.fd, static_cast<off_t>(pos), SEEK_SET) < 0) RunTimeError(kReadError, f.name, ErrorText(errno));
}

namespace {
FileStamp StampOf(const struct stat& st) {
  // Modification time in nanoseconds: seconds times 10^9 plus the nanosecond part.
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

int TryStampOf(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  stamp = {};
  // A missing name is not a failure: it gives 0 with exists false. Any other failure is returned
  // with the stamp empty.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  stamp = StampOf(st);
  return 0;
}

int TryStampOf(const File& f, FileStamp& stamp) {
  struct stat st {};
  stamp = {};
  if (!f.IsOpen()) return EBADF;
  if (f.source) {
    // A source has no device, inode or time, so its stamp holds only its existence and size.
    stamp.exists = true;
    return TrySize(f, stamp.size);
  }
  if (::fstat(f.fd, &st) != 0) return errno;
  stamp = StampOf(st);
  return 0;
}

int TrySize(const File& f, uint64_t& size) {
  // A source is checked before IsOpen, since its fd is -1.
  if (f.source) {
    size = SourceSize(*f.source);
    return 0;
  }
  if (!f.IsOpen()) return EBADF;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errno;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint64_t Size(const File& f) {
  RequireOpen(f);
  uint64_t size = 0;
  if (int err = TrySize(f, size)) RunTimeError(kReadError, f.name, ErrorText(err));
  return size;
}

int TryTruncate(File& f, uint64_t size) {
  if (!f.IsOpen()) return EBADF;
  return ::ftruncate(f.fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int TryClose(File& f) {
  if (!f.IsOpen()) return EBADF;
  if (f.source) {
    f.source.reset();
    return 0;
  }
  int r = ::close(f.fd);
  // The File is left closed even when close reports a failure.
  f.fd = -1;
  return r == 0 ? 0 : errno;
}

void Close(File& f) {
  RequireOpen(f);
  if (int err = TryClose(f)) RunTimeError(kWriteError, f.name, ErrorText(err));
}

int TryDelete(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

namespace {
constexpr size_t kUniqueChars = 6;  // the XXXXXX of mkdtemp
}

int TryMakeHeldDirectory(const std::string& parent, const std::string& prefix, File& hold, std::string& path) {
  if (hold.IsOpen()) TryClose(hold);
  std::string base = parent;
  if (base.empty() || base.back() != '/') base += '/';
  // mkdtemp replaces the trailing XXXXXX; parent "/tmp" and prefix "run-" give "/tmp/run-XXXXXX".
  base += prefix + std::string(kUniqueChars, 'X');
  // A run that clears abandoned folders may take a new one before this run
  // holds it; then it is gone, and another name is tried.
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string name = base;
    if (!::mkdtemp(name.data())) return errno;  // mode 0700
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A failed lock, or a link count of 0 because RemoveAbandonedDirectories removed the folder
    // before the lock, abandons this name for a new one. After 16 tries the result is EAGAIN.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    hold.fd = fd;
    hold.name = name;
    path = name;
    return 0;
  }
  return EAGAIN;
}

int RemoveAbandonedDirectories(const std::string& parent, const std::string& prefix) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Only names of exactly prefix plus six characters that start with prefix are looked at; a
    // parent that cannot be opened gives 0.
    if (name.size() != prefix.size() + kUniqueChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held means a live run: never touched.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // The stream gets a duplicate descriptor, so closing it leaves fd and its lock open until the
    // folder itself is removed. Entries inside are unlinked as files only.
    if (DIR* inner = ::fdopendir(::dup(fd))) {
      while (const dirent* f = ::readdir(inner)) {
        const std::string file = f->d_name;
        if (file != "." && file != "..") ::unlinkat(fd, file.c_str(), 0);
      }
      ::closedir(inner);
    }
    // A folder counts only when rmdir took it.
    if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) == 0) removed++;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

int TryRemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

}  // namespace platform
