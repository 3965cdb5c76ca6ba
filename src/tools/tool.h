// What the omztool commands share: options, failures, the archive, the
// private work folder and the scan of one member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "seek/omz.h"
#include "seek/scan.h"
#include "seek/seek_points.h"
#include "tools/table.h"

namespace tools {

// A failure that ends the command: the message goes to standard error and
// the exit status is 1.
struct Failure {
  std::string message;
};
[[noreturn]] void Fail(const std::string& message);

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

void OpenArchiveOrFail(archive::ArchiveReader& reader, const std::string& path);
// The first member of that name.
const archive::ArchiveEntry& FindMember(const archive::ArchiveReader& reader, const std::string& name);
const archive::ArchiveEntry* FindMemberOrNull(const archive::ArchiveReader& reader, const std::string& name);
unsigned CoreCount();
seek::MemberData DataOf(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m);

// Scans one member as the program does, into the scan file of that name,
// and starts reading its seek points back (`points` reads from the
// scanner's file). `progress`: show how far it has come on a terminal, or,
// when `shared` is set, report it there instead.
seek::Result ScanOne(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                     const std::string& scanFileName, bool progress, seek::Scanner& s,
                     seek::SeekPointReader& points, seek::ProgressHook shared = {});

// "scan result N: text" for a member that did not decode cleanly.
std::string ResultNote(const archive::ArchiveEntry& m, seek::Result result);

// Reads the index of an OMZ file (under a shared lock, so that no append is
// half done); fails when it is none. A damaged file is reported on standard
// error, with where the damage starts; `whole` tells whether it read to its
// end.
platform::File OpenOmzIndex(const std::string& path, seek::OmzIndex& index, bool& whole);

int Members(const Options& o);
int Scan(const Options& o);
int Create(const Options& o);
int List(const Options& o);
int Verify(const Options& o);
int Read(const Options& o);
int Mount(const Options& o);

}  // namespace tools
