// The process: environment, standard streams, exit, and the run-time error
// stop. Every way out of the program passes through here, so the terminal
// can be put back before anything is printed.
#pragma once

#include <exception>
#include <string>

namespace platform {

// Run-time error numbers of the old platform, kept because scripts and users
// know them by number.
enum RunTimeErrorCode : int {
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kReadError = 100,
  kWriteError = 101,
  kFileNotOpen = 103,
  kHeapOverflow = 203,
};

// Thrown by RunTimeError; main() catches it, restores the terminal, prints
// the report and exits with `code`. Tests catch it instead.
struct RunTimeErrorStop : std::exception {
  int code;
  std::string file;
  std::string reason;
  std::string message;  // "Run time error N: file: reason"
  RunTimeErrorStop(int code, std::string file, std::string reason);
  const char* what() const noexcept override { return message.c_str(); }
};

[[noreturn]] void RunTimeError(int code, const std::string& file, const std::string& reason);

// The run-time error number for a failed open/create, chosen from errno.
int OpenErrorCode(int err);
std::string ErrorText(int err);

// The terminal registers how to put itself back; it runs once, on every way
// out: normal exit, error stop, fatal signal.
using RestoreHook = void (*)();
void SetRestoreHook(RestoreHook hook);
void RunRestoreHook();
void InstallFatalSignalHandlers();

// Prints the run-time error report (after restoring the terminal) and exits.
[[noreturn]] void ReportAndExit(const RunTimeErrorStop& stop);

std::string GetEnv(const char* name);  // empty when unset
void WriteStdout(const std::string& text);
void WriteStderr(const std::string& text);
bool IsTerminal(int fd);

// Directory for temporary files: TEMP, else TMPDIR, else "/tmp".
std::string TempDirectory();

}  // namespace platform
