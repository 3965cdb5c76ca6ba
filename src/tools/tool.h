// What the omztool commands share: options, failures, the archive, the
// private work folder and the scan of one member.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "seek/seek.h"
#include "tools/table.h"

namespace tools {

// A failure that ends the command: the message goes to standard error and
// the exit status is 1.
struct Failure {
  std::string message;
};
[[noreturn]] void Fail(const std::string& message);
[[noreturn]] void Fail(const platform::Error& error);

// One line on standard error, "omztool: " first.
void Note(const std::string& line);

struct Options {
  bool json = false;
  std::vector<std::string> args;  // the command and its operands
  std::string output;
  std::vector<std::string> members;
  uint64_t every = 0;
  unsigned jobs = 0;  // members scanned at once; 0: one per core
  std::vector<std::string> omzFiles;  // --omz
  bool foreground = false;            // -f
  uint64_t cacheMb = 64;              // --cache-mb
};

uint64_t ParseNumber(const std::string& text, const char* what);
void Expect(const Options& o, size_t count, const char* usage);
void Print(const Table& t, bool json);

// The private folder where this run keeps its scan file; parallel runs never
// share one. Removed at the end, and on a fatal signal; held (locked) while
// the run lives, so that a later run removes it when this one was killed.
struct WorkFolder {
  std::string path;
  std::string scanFile;
  size_t numberedFiles = 0;  // scan files "scan-0" .. handed out
  platform::File hold;

  ~WorkFolder();
  const std::string& ScanFile();
  // The scan file of the index-th of several scans at once; call it for
  // 0, 1, 2... in turn, before any scan starts.
  std::string ScanFile(size_t index);
  void Remove();
  // Removes the folder of the running command; safe in a signal handler.
  static void OnSignal();
};

// While it lives, a fatal signal cuts the section being appended back, as
// any other failure does.
struct AppendGuard {
  explicit AppendGuard(seek::OmzAppend& a);
  ~AppendGuard();
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
};

// Opens the archive (a regular file and a ZIP archive) or fails.
void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path);
// The first member of that name, or fails.
const archive::ArchiveEntry& FindMemberOrFail(const archive::ArchiveReader& reader, const std::string& name);
unsigned CoreCount();

// How far scans have come, on one line of a terminal (standard error):
// their compressed bytes added up. Any thread may report; nothing is shown
// when standard error is no terminal.
class ProgressLine {
 public:
  explicit ProgressLine(const std::vector<const archive::ArchiveEntry*>& members);
  ~ProgressLine();
  // Where the scan of members[i] reports.
  seek::ProgressHook Hook(size_t i);
  void Set(size_t i, uint64_t compressedDone);
  // Takes the line away, so that a note starts a line of its own.
  void Clear();

 private:
  struct Slot {
    ProgressLine* line;
    size_t member;
  };
  static void Report(void* context, uint64_t compressedDone);
  std::mutex mutex_;
  std::string what_;  // the member's name, or "N members"
  std::vector<uint64_t> done_;
  std::vector<Slot> slots_;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const bool terminal_;
  bool shown_ = false;
};

// Scans one member as the program does, into the scan file of that name,
// and starts reading its seek points back (`points` reads from the
// recorder's file). A member large enough is shared out on `threads`
// threads; the scan file is the same.
seek::ScanResult ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                         const std::string& scanFileName, seek::Scanner& s, seek::SeekPointReader& points,
                         seek::ProgressHook progress = {}, unsigned threads = 1);

// "scan result N: text" for a member that did not decode cleanly.
std::string ResultNote(const archive::ArchiveEntry& m, seek::ScanResult result);

// Opens an OMZ file and reads its index, or fails. A damaged file is
// reported on standard error, with where the damage starts; `whole` tells
// whether it read to its end.
void OpenOmzIndex(seek::OmzFile& f, const std::string& path, seek::OmzIndex& index, bool& whole);

int Members(const Options& o);
int Scan(const Options& o);
int Create(const Options& o);
int List(const Options& o);
int Verify(const Options& o);
int Read(const Options& o);
int Mount(const Options& o);

}  // namespace tools
