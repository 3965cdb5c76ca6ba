/*
 * Small wrappers over POSIX and glibc calls: searching PATH for an executable, logging through
 * syslog, resetting stop signals, user and group ids, and trimming the heap.
 */
#include "platform/system.h"

#include <csignal>
#include <malloc.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "platform/process.h"

namespace platform {

std::string FindProgram(const std::string& name) {
  const std::string path = GetEnv("PATH");
  size_t from = 0;
  for (;;) {
    const size_t end = path.find(':', from);
    std::string dir = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // An empty PATH entry, as in "a::b", and an unset PATH both mean the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    from = end + 1;
  }
}

void ReturnFreeMemory() { ::malloc_trim(0); }

void SystemLog(const std::string& tag, const std::string& line) {
  // openlog keeps the pointer it is given: the tag must outlive the call.
  static std::mutex lock;
  static std::string opened;
  std::lock_guard<std::mutex> hold(lock);
  // Reopens only when the tag changes, so lines with the same tag share one openlog call.
  if (opened != tag) {
    opened = tag;
    ::openlog(opened.c_str(), LOG_PID, LOG_DAEMON);
  }
  ::syslog(LOG_ERR, "%s", line.c_str());
}

void DefaultStopSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

unsigned UserId() { return ::getuid(); }
unsigned GroupId() { return ::getgid(); }

}  // namespace platform
