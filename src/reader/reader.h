// Random access to one member of a ZIP archive: any range of its decoded
// bytes, decoding resumed at the nearest seek point that OMZ files hold for
// it.
//
// An archive (archive::OpenZip) and its OMZ files (seek::OpenOmzFile) are
// only read once open, at explicit positions, so any number of Readers, in
// any threads, may share them. A Reader is one decoder and serves one
// thread at a time. Its memory is the decoder's window and buffers plus one
// SeekPointItem per seek point, whatever the size of the OMZ files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "seek/seek.h"

namespace reader {

using platform::Error;
using platform::Status;
using seek::OmzFile;
using seek::SeekPointItem;

// At most this many OMZ files per reader (SeekPointItem::file).
constexpr size_t kMaxOmzFiles = seek::kMaxItemFiles;

// Gathers the seek points of `member` from the sections of its name in the
// OMZ files, sorted by position. Only the record headers are read; the seek
// infos are stepped over. A section that cannot belong to the member (a
// point beyond its sizes, points out of order, sections that disagree) is
// an error. An OMZ file damaged behind its complete sections (a write that
// never ended) gives the points of those sections, and a note in `notes`.
Error IndexSeekPoints(std::span<OmzFile> omz, const archive::ArchiveEntry& member,
                      std::vector<SeekPointItem>& points, std::vector<std::string>* notes = nullptr);

// The seek points of every member of `a` at once, each OMZ file read once:
// points[i] belongs to a.zip.members[i]. A section goes to the first member
// of its name, as OpenMember finds it. A section that cannot belong to its
// member leaves that member without points; that, and OMZ files read only
// up to damage, are told in `notes`.
Error IndexArchive(std::span<OmzFile> omz, const archive::ArchiveReader& a,
                   std::vector<std::vector<SeekPointItem>>& points, std::vector<std::string>& notes);

// Seek points kept in memory, each with the whole window it needs, taken
// by readers as they decode and used by any reader of the same archive
// (members are told apart by the offset of their local header). Called from
// many threads at once.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // Whether a checkpoint at `position` is kept; one that is counts as used.
  virtual bool Has(uint64_t member, uint64_t position) = 0;
  // Keeps a copy of `window` (kWindowSize bytes, by window offset).
  virtual void Keep(uint64_t member, const seek::SeekPoint& point, std::span<const uint8_t> window) = 0;
  // The last checkpoint at or before `offset` and at or after `from`, with
  // its window copied into `window` unless that is empty.
  virtual bool Find(uint64_t member, uint64_t offset, uint64_t from, seek::SeekPoint& point,
                    std::span<uint8_t> window) = 0;
};

// A reader with a store offers it a checkpoint at the first block boundary
// past every multiple of this many output bytes, unless a seek point of its
// OMZ files lies closer before it.
constexpr uint64_t kCheckpointSpacing = 1 << 20;

struct Reader;

// Offers the reader's store a checkpoint at the block boundaries of its run.
struct CheckpointTaker final : seek::RunObserver {
  Reader* reader = nullptr;
  seek::ScanResult BlockEnded(seek::Run& run, bool last) override;
};

struct Reader {
  const archive::ArchiveReader* archive = nullptr;
  archive::ArchiveEntry member;
  std::span<const OmzFile> omz;
  std::vector<SeekPointItem> points;
  std::vector<std::string> notes;  // OMZ files read only up to damage

  // The run: set up at a start point, it goes on where the last read
  // stopped. Output offsets from `validFrom` on, as far back as the run
  // keeps its decoded bytes, can be copied without decoding.
  seek::Run run;
  bool running = false;
  uint64_t validFrom = 0;
  const SeekPointItem* start = nullptr;  // the OMZ point the run resumed at, if any
  uint64_t startPosition = 0;        // where the run resumed
  std::vector<uint8_t> info;         // the seek info being laid into the window
  uint64_t resumes = 0;              // runs started, for tests and statistics
  uint64_t checkpointResumes = 0;    // of those, runs started at a checkpoint

  // Optional; set before the first read.
  CheckpointStore* checkpoints = nullptr;
  uint64_t checkpointSpacing = kCheckpointSpacing;
  uint64_t lastMark = 0;              // spacing multiple of the last boundary looked at
  std::vector<uint8_t> windowImage;   // a checkpoint's window, on its way in or out
  CheckpointTaker taker;
};

// Sets `r` up to read the first member named `name`. The archive and the
// OMZ files must stay open as long as `r` reads.
Error OpenMember(Reader& r, const archive::ArchiveReader& a, std::string_view name, std::span<OmzFile> omz);

// Sets `r` up to read `member`, an entry of a.zip.members, with its seek
// points gathered already (IndexArchive): for a caller that opens members
// often, or members that share a name.
Error OpenEntry(Reader& r, const archive::ArchiveReader& a, const archive::ArchiveEntry& member,
                std::span<const OmzFile> omz, std::vector<SeekPointItem> points);

// Copies up to dest.size() bytes at `offset` into dest, like pread: `got`
// is short only at the member's end, 0 at or past it. On failure got is 0.
Error Read(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got);

}  // namespace reader
