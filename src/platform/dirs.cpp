/*
 * Reads directories and dates into the shape of the old directory services, on POSIX calls.
 * SearchDirectory stats every name it reads and fills its SearchEntry through Describe, which
 * takes the attribute byte from KindAttribute and the packed stamp from PackDosDateTime. DirCloser
 * closes the stream on every return. The path helpers hand errno back instead of stopping, and
 * ChangeDirectory walks an over-long path one folder at a time.
 */
#include "platform/dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Only directories and regular files get a bit; fifos, sockets and devices get 0, which marks them
// as not to be opened.
uint8_t KindAttribute(mode_t mode) {
  if (S_ISDIR(mode)) return kAttrDirectory;
  if (S_ISREG(mode)) return kAttrArchive;
  return 0;
}

void Describe(SearchEntry& e, const struct stat& st) {
  e.attributes = KindAttribute(st.st_mode);
  e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  e.mtime = static_cast<int64_t>(st.st_mtime);
  e.dateTime = PackDosDateTime(e.mtime);
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

}  // namespace

uint32_t PackDosDateTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  // Before 1980, or when no local time can be had, the stamp is 1980-01-01 00:00:00 (year 0, month
  // 1, day 1). After 2107 it is 2107-12-31 23:59:58.
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (0u << 25 | 1u << 21 | 1u << 16);
  if (tm.tm_year > 80 + 127) return (127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u);
  // Seven bits of years since 1980, four of month and five of day. For 5 March 2024, tm_year is
  // 124, so the date is (44 << 9) | (3 << 5) | 5 = 0x5865.
  uint32_t date = static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  // Two-second resolution; a leap second (60) still fits in the 5 bits.
  uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

int64_t UnpackDosDateTime(uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  // A month of 0 or 13 to 15 is clamped into 1 to 12, and a day of 0 becomes 1. Seconds are stored
  // halved, so a stored 31 would give 62 and is capped at 59.
  tm.tm_mon = std::clamp((date >> 5) & 15, 1, 12) - 1;
  tm.tm_mday = std::max(date & 31, 1);
  tm.tm_hour = std::min(time >> 11, 23);
  tm.tm_min = std::min((time >> 5) & 63, 59);
  tm.tm_sec = std::min((time & 31) * 2, 59);
  // Setting -1 lets mktime decide whether summer time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

PathKind KindOfPath(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return PathKind::Missing;
  }
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
  return PathKind::Other;
}

int TryRealPath(const std::string& path, std::string& out) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno;
  out = resolved;
  std::free(resolved);
  return 0;
}

int SearchDirectory(std::vector<SearchEntry>& entries, const std::string& path) {
  // Cleared first and filled only after the whole read succeeded, so every failure leaves it
  // empty.
  entries.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  DirCloser closer{dir};
  int dfd = ::dirfd(dir);

  std::vector<SearchEntry> found;
  for (;;) {
    // readdir gives null both at the end and on error; only errno tells them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;  // ".." is added below, in front
    SearchEntry e;
    e.name = std::move(name);
    struct stat st {};
    if (::fstatat(dfd, e.name.c_str(), &st, 0) == 0) {
      Describe(e, st);
      // Only entries with a kind bit get the hidden bit, so a dot-named fifo stays 0x00.
      if (e.attributes != 0 && e.name[0] == '.') e.attributes |= kAttrHidden;
    } else if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A dangling link, or one we may not follow: nothing to open there.
      e.mtime = static_cast<int64_t>(st.st_mtime);
      e.dateTime = PackDosDateTime(e.mtime);
    } else {
      continue;  // removed while we were reading
    }
    found.push_back(std::move(e));
  }
  std::sort(found.begin(), found.end(),
            [](const SearchEntry& a, const SearchEntry& b) { return a.name < b.name; });

  // The root is the one directory whose parent is itself.
  struct stat self {}, parent {};
  // When the parent cannot be stat'd, the directory is not taken as the root, and its ".." entry
  // keeps a zero date.
  bool parentKnown = ::fstatat(dfd, "..", &parent, 0) == 0;
  bool isRoot = parentKnown && ::fstat(dfd, &self) == 0 && self.st_dev == parent.st_dev &&
                self.st_ino == parent.st_ino;
  if (!isRoot) {
    SearchEntry up;
    up.name = "..";
    up.attributes = kAttrDirectory;
    if (parentKnown) {
      up.mtime = static_cast<int64_t>(parent.st_mtime);
      up.dateTime = PackDosDateTime(up.mtime);
    }
    entries.reserve(found.size() + 1);
    entries.push_back(std::move(up));
  }
  std::move(found.begin(), found.end(), std::back_inserter(entries));
  return 0;
}

std::string CurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      // Linux reports a directory outside our root as "(unreachable)/...".
      if (buf.empty() || buf[0] != '/') return std::string();
      return buf;
    }
    if (errno != ERANGE) return std::string();
    // On ERANGE the buffer doubles, from 256 to 512 to 1024 and on, until the path fits.
    buf.resize(buf.size() * 2);
  }
}

int ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return 0;
  // Only a name that is too long for one call and holds a slash is split; any other failure is
  // handed back as chdir gave it.
  if (errno != ENAMETOOLONG || path.find('/') == std::string::npos) return errno;
  // Longer than the system takes in one call: a folder at a time, and back
  // where we were when one of them fails.
  const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int err = (path[0] == '/' && ::chdir("/") != 0) ? errno : 0;
  // Components are taken between slashes, and empty ones are skipped. "/a//b" becomes chdir("/"),
  // then "a", then "b". The walk stops at the first failure.
  for (size_t start = 0; err == 0 && start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start && ::chdir(path.substr(start, end - start).c_str()) != 0) err = errno;
    start = end + 1;
  }
  if (err != 0 && here >= 0) (void)::fchdir(here);
  if (here >= 0) ::close(here);
  return err;
}

}  // namespace platform
