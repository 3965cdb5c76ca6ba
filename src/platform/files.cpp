#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/process.h"

namespace platform {

namespace {

int OpenFd(File& f, const std::string& path, int flags, mode_t mode) {
  if (f.IsOpen()) TryClose(f);
  f.name = path;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  f.fd = fd;
  return 0;
}

[[noreturn]] void StopOpen(const File& f, int err) { RunTimeError(OpenErrorCode(err), f.name, ErrorText(err)); }

void RequireOpen(const File& f) {
  if (!f.IsOpen()) RunTimeError(kFileNotOpen, f.name, "file not open");
}

}  // namespace

File::~File() {
  if (fd >= 0) ::close(fd);
}

File::File(File&& other) noexcept : fd(other.fd), name(std::move(other.name)) { other.fd = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    name = std::move(other.name);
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

int TryCreateNew(File& f, const std::string& path) { return OpenFd(f, path, O_RDWR | O_CREAT | O_EXCL, 0644); }

int TryCreatePrivate(File& f, const std::string& path) {
  if (int err = OpenFd(f, path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600)) return err;
  struct stat st {};
  int err = 0;
  if (::fstat(f.fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    err = EACCES;
  } else if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
  } else if (::fchmod(f.fd, 0600) != 0 || ::ftruncate(f.fd, 0) != 0) {
    err = errno;
  }
  if (err) {
    ::close(f.fd);
    f.fd = -1;
  }
  return err;
}

long TryReadAt(const File& f, uint64_t pos, void* buf, size_t n) {
  if (!f.IsOpen()) {
    errno = EBADF;
    return -1;
  }
  if (pos > static_cast<uint64_t>(INT64_MAX)) return 0;  // beyond any file
  char* p = static_cast<char*>(buf);
  size_t got = 0;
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

int TryWrite(File& f, const void* buf, size_t n) {
  if (!f.IsOpen()) return EBADF;
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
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

int TrySize(const File& f, uint64_t& size) {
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
  int r = ::close(f.fd);
  f.fd = -1;
  return r == 0 ? 0 : errno;
}

void Close(File& f) {
  RequireOpen(f);
  if (int err = TryClose(f)) RunTimeError(kWriteError, f.name, ErrorText(err));
}

int TryDelete(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int TryMakePrivateDirectory(const std::string& parent, std::string& path) {
  std::string name = parent;
  if (name.empty() || name.back() != '/') name += '/';
  name += "omztool-XXXXXX";
  if (!::mkdtemp(name.data())) return errno;  // mode 0700
  path = name;
  return 0;
}

int TryRemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

}  // namespace platform
