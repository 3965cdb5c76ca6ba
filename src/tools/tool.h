// What the omztool commands share: options, failures, the archive, the
// private work folder and the scan of one member.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

// One line on standard error, "omztool: " first, control characters escaped
// (platform::Printable): a member's name can hold any byte.
void Note(const std::string& line);

struct Options {
  bool json = false;
  std::vector<std::string> args;  // the command and its operands
  std::string output;
  std::vector<std::string> members;
  std::optional<uint64_t> every;  // --every; unset: the format's default
  int format = 0;                  // --format 1 (classic) or 2; 0: chosen
  unsigned jobs = 0;  // members scanned at once; 0: one per core
  std::vector<std::string> omzFiles;  // --omz
  std::vector<std::string> remove;    // --remove MEMBER (edit)
  std::vector<std::string> thin;      // --thin MEMBER (edit)
  std::string archive;                // --archive (edit)
  bool foreground = false;            // -f
  uint64_t cacheMb = 64;              // --cache-mb
};

uint64_t ParseNumber(const std::string& text, const char* what);
void Expect(const Options& o, size_t count, const char* usage);
void Print(const Table& t, bool json);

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

// Scans one member as seek::ScanArchiveMember does, into a scan file of
// the work folder, or fails.
seek::ScanResult ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, seek::WorkFolder& work,
                         seek::Scanner& s, seek::SeekPointReader& points, seek::ProgressHook progress = {},
                         seek::SeekInfoKind kind = seek::SeekInfoKind::Whole, seek::RunObserver* observer = nullptr);

// Opens an OMZ file and reads its index, or fails. A damaged file is
// reported on standard error, with where the damage starts; `whole` tells
// whether it read to its end.
void OpenOmzIndex(seek::OmzFile& f, const std::string& path, seek::OmzIndex& index, bool& whole);

// The OMZ files a command reads for `archive`: those named with --omz, or
// else the archive's own (its name with .omz, as the mount takes it) when
// it exists; `byDefault` tells the latter.
std::vector<std::string> OmzFilesOf(const Options& o, const std::string& archive, bool& byDefault);
// Opens them or fails; the failure of one taken by default says so.
void OpenOmzFilesOrFail(const std::vector<std::string>& names, bool byDefault, std::vector<seek::OmzFile>& files);

// read and verify once took the OMZ file first and the archive second: of
// two operands, the one whose bytes are an OMZ file is the OMZ file (the
// first when neither is). Says on standard error when the order is the old
// one, and how it goes now.
void TellOmzAndArchive(const std::string& a, const std::string& b, const char* usage, std::string& omz,
                       std::string& archive);

int Members(const Options& o);
int Scan(const Options& o);
int Create(const Options& o);
int List(const Options& o);
int Verify(const Options& o);
int Convert(const Options& o);
int Read(const Options& o);
int Mount(const Options& o);
int Edit(const Options& o);

}  // namespace tools
