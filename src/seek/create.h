// Building OMZ files: the members of an archive scanned, N at a time, and
// a section per member appended to the OMZ file in the order asked for, so
// that the file is the same whatever N. omztool create, omz_create and
// omz.create all run this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "seek/omz_file.h"
#include "seek/scan.h"
#include "seek/seek_points.h"
#include "seek/work_folder.h"

namespace seek {

// Scans one member of an archive as the program does, into the scan file of
// that name, and starts reading its seek points back (`points` reads from
// the recorder's file). `result` says how the decode ended; the error is
// the scan file's. A member large enough is shared out on `threads` threads
// (whole seek infos, no observer); the scan file is the same.
platform::Error ScanArchiveMember(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m,
                                  const std::string& scanFileName, Scanner& s, SeekPointReader& points,
                                  ScanResult& result, ProgressHook progress = {},
                                  SeekInfoKind kind = SeekInfoKind::Whole, RunObserver* observer = nullptr,
                                  unsigned threads = 1);

// "NAME: scan result N: text" for a member that did not decode cleanly, with
// the numbers of a CRC-32 or a size that differ from the archive's (`run` is
// the scan's), or where the archive ends inside its data.
std::string ResultNote(const archive::ArchiveReader& reader, const archive::ArchiveEntry& m, ScanResult result,
                       const Run& run);

// Whether a scan found the member's bytes other than the archive says: its
// seek points then cannot be trusted either.
inline bool DataDamaged(ScanResult r) { return r == ScanResult::CrcMismatch || r == ScanResult::SizeMismatch; }

struct CreateRequest {
  std::string archive = {};
  std::string omz = {};
  std::vector<std::string> members = {};  // in this order; empty: every optimisable member
  // Keep points at least this many decoded bytes after the last one kept;
  // unset: the format's default (every point; OMZ 2 about every MiB).
  std::optional<uint64_t> every = {};
  // Unset: an existing file's own format; for a new file classic, or OMZ 2
  // when a member reaches 4 GiB.
  std::optional<OmzFormat> format = {};
  unsigned jobs = 0;  // threads: members scanned at once, a large one alone on all; 0: one per core
};

// What became of one member.
struct CreatedMember {
  std::string name;
  uint64_t seekPoints = 0;  // found by the scan
  uint64_t kept = 0;        // written
  uint64_t seekInfoBytes = 0;
  std::string result;  // the scan's result in words, or why nothing was written
  bool clean = true;   // decoded cleanly
};

struct CreateReport {
  OmzFormat format = OmzFormat::Classic;
  std::vector<CreatedMember> members;  // those scanned, in order
  uint64_t points = 0;   // kept, over all members
  uint64_t bytes = 0;    // of the sections written
  uint64_t without = 0;  // members that got no section for want of a point
  bool Clean() const;    // every member decoded cleanly
};

// What a run tells while it goes. Notes come from the calling thread;
// Progress from any scanning thread, one call at a time.
class CreateObserver {
 public:
  virtual ~CreateObserver() = default;
  // The members about to be scanned, before any is.
  virtual void Chosen(const std::vector<const archive::ArchiveEntry*>& members) { (void)members; }
  // Compressed bytes scanned so far of chosen member i.
  virtual void Progress(size_t member, uint64_t compressedDone) { (void)member, (void)compressedDone; }
  // One line for people: a member left out, a section cut short removed...
  virtual void Note(const std::string& line) { (void)line; }
};

// Checks the OMZ file before any scan (an existing name must be a whole OMZ
// file of the format asked for), scans the members and appends their
// sections under the file's lock. A member that does not decode cleanly is
// reported in `report` and the run goes on; an error stops it, the section
// being appended cut back.
platform::Error CreateOmz(const CreateRequest& request, CreateObserver& observer, CreateReport& report);

}  // namespace seek
