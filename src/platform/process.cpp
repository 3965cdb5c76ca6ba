/*
 * Turns run-time errors into an exception carrying the error number and a built message, and maps
 * errno values to those numbers. One terminal restore hook is kept, which error exits and fatal
 * signals run at most once per SetRestoreHook. Output goes through raw write calls.
 */
#include "platform/process.h"

#include "platform/error.h"
#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

RunTimeErrorStop::RunTimeErrorStop(int c, std::string f, std::string r)
    : code(c), file(std::move(f)), reason(std::move(r)) {
  // Code 2, file "a.dat" and an empty reason give "Run time error 2: a.dat".
  message = "Run time error " + std::to_string(code);
  if (!file.empty()) message += ": " + file;
  if (!reason.empty()) message += ": " + reason;
}

void RunTimeError(int code, const std::string& file, const std::string& reason) {
  throw RunTimeErrorStop(code, file, reason);
}

int OpenErrorCode(int err) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    // Any other errno, EACCES among them, is reported as access denied.
    default: return kAccessDenied;
  }
}

std::string ErrorText(int err) { return std::strerror(err); }

Error SystemError(Status status, const std::string& name, int err) {
  return {status, name + ": " + ErrorText(err), err};
}

namespace {
std::atomic<RestoreHook> g_restore{nullptr};

void OnFatalSignal(int sig) {
  // After the restore, the signal is raised again under its default action, so the process still
  // ends by the same signal.
  RunRestoreHook();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

void SetRestoreHook(RestoreHook hook) { g_restore.store(hook); }

void RunRestoreHook() {
  // Exchange first so that a signal arriving during the restore cannot run
  // it twice.
  if (RestoreHook hook = g_restore.exchange(nullptr)) hook();
}

void InstallFatalSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // The handler is reset on entry, so the same signal arriving during the restore takes its
    // default action at once.
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

void ReportAndExit(const RunTimeErrorStop& stop) {
  RunRestoreHook();
  // Flushed first so that earlier output comes before the report; _Exit runs no atexit handlers
  // and flushes nothing itself.
  std::fflush(stdout);
  WriteStderr(stop.message + "\n");
  std::_Exit(stop.code);
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

static void WriteFd(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried; any other failure stops with the rest
      // unwritten.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteStdout(const std::string& text) {
  // Text still buffered in stdio is flushed first so it comes before this raw write.
  std::fflush(stdout);
  WriteFd(STDOUT_FILENO, text);
}

void WriteStderr(const std::string& text) { WriteFd(STDERR_FILENO, text); }

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::string TempDirectory() {
  // An empty variable counts as unset.
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string v = GetEnv(name);
    if (!v.empty()) return v;
  }
  return "/tmp";
}

}  // namespace platform
