// Random access to one member of a ZIP archive: any range of its decoded
// bytes, decoding resumed at the nearest seek point that OMZ files hold for
// it.
//
// An archive (archive::OpenZip) and its OMZ files (seek::OpenOmzFile) are
// only read once open, at explicit positions, so any number of Readers, in
// any threads, may share them. A Reader is one decoder and serves one
// thread at a time. Its memory is the decoder's window and buffers (made
// when a read needs them; ReleaseDecoder gives them back) plus 24 bytes per
// seek point, shared with the other readers of the member, whatever the
// size of the OMZ files.
//
// What it checks: a read through an OMZ 2 section returns bytes only of
// check blocks whose CRC-32 it has checked (decoding to the end of the
// block that holds its last byte, at most 64 KiB more), wherever it reads.
// Otherwise, a read that reaches the member's end through decoding
// that accounts for every byte from the member's start (a run from there,
// or one resumed at a checkpoint such a run took) compares the CRC-32 and
// the size of all the member's bytes with the archive's, and fails when
// they differ; so do reads of a stored member that went from its start to
// its end in order. After that failure every read of the member fails.
// Other reads cannot be checked: the archive has one CRC-32 for the whole
// member.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "reader/point_list.h"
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
Error IndexSeekPoints(std::span<OmzFile> omz, const archive::ArchiveEntry& member, PointList& points,
                      std::vector<std::string>* notes = nullptr);

// The seek points of every member of `a` at once, each OMZ file read once:
// points[i] belongs to a.zip.members[i]. A section goes to the first member
// of its name, as OpenMember finds it. A section that cannot belong to its
// member leaves that member without points; that, and OMZ files read only
// up to damage, are told in `notes`.
Error IndexArchive(std::span<OmzFile> omz, const archive::ArchiveReader& a, std::vector<PointList>& points,
                   std::vector<std::string>& notes);

// A seek point kept in memory: the state at a block boundary and, when the
// run that took it had decoded the member from its start, the CRC-32 of the
// output before the point's window.
struct Checkpoint {
  seek::SeekPoint point;
  bool crcKnown = false;
  uint32_t crcBefore = 0;
};

// Checkpoints, each with the whole window it needs, taken by readers as
// they decode and used by any reader of the same archive (members are told
// apart by Reader::checkpointKey). Called from many threads at once.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // Whether a checkpoint at `position` is kept (with its CRC-32 before it,
  // when `withCrc`); one that is counts as used.
  virtual bool Has(uint64_t member, uint64_t position, bool withCrc) = 0;
  // Keeps a copy of `window` (kWindowSize bytes, by window offset); one kept
  // already takes a CRC-32 it lacked.
  virtual void Keep(uint64_t member, const Checkpoint& checkpoint, std::span<const uint8_t> window) = 0;
  // The last checkpoint at or before `offset` and at or after `from` (with
  // its CRC-32 before it, when `withCrc`), with its window copied into
  // `window` unless that is empty.
  virtual bool Find(uint64_t member, uint64_t offset, uint64_t from, bool withCrc, Checkpoint& checkpoint,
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
  PointList points;
  std::vector<std::string> notes;  // OMZ files read only up to damage

  // The run: set up at a start point, it goes on where the last read
  // stopped. Output offsets from `validFrom` on, as far back as the run
  // keeps its decoded bytes, can be copied without decoding. Made on the
  // first read that decodes, and given back by ReleaseDecoder.
  std::unique_ptr<seek::Run> run;
  bool running = false;
  uint64_t validFrom = 0;
  size_t start = PointList::npos;  // the OMZ point the run resumed at, if any
  uint64_t startPosition = 0;      // where the run resumed
  std::vector<uint8_t> info;       // the seek info being laid into the window
  uint64_t readEnd = 0;            // of the read under way: what a source is asked to fetch ahead for
  uint64_t resumes = 0;            // runs started, for tests and statistics
  uint64_t checkpointResumes = 0;  // of those, runs started at a checkpoint
  // A run that accounted for every byte from the start was given back at
  // this output offset: a read that goes on from there resumes where it
  // can go on accounting for them.
  uint64_t wholeUpTo = 0;

  // A stored member: the CRC-32 of its bytes from the start up to
  // storedNext, as reads handed them out in order.
  uint64_t storedNext = 0;
  uint32_t storedCrc = 0;
  // The member's bytes failed their check: what every read then says.
  std::string damage;

  // Read through an OMZ 2 section: the check block last decoded and
  // checked, [pieceFrom, pieceTo) (empty: none).
  std::vector<uint8_t> piece;
  uint64_t pieceFrom = 0, pieceTo = 0;

  // Optional; set before the first read.
  CheckpointStore* checkpoints = nullptr;
  uint64_t checkpointKey = 0;  // the member's, in the store; OpenEntry sets its header offset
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
// often, or members that share a name. The list is shared, not copied.
Error OpenEntry(Reader& r, const archive::ArchiveReader& a, const archive::ArchiveEntry& member,
                std::span<const OmzFile> omz, PointList points);

// Copies up to dest.size() bytes at `offset` into dest, like pread: `got`
// is short only at the member's end, 0 at or past it. On failure got is 0.
Error Read(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got);

// Gives back the decoder's memory (the run, its window and buffers); the
// next read makes them again and resumes.
void ReleaseDecoder(Reader& r);
// Whether the reader holds a decoder now.
bool HoldsDecoder(const Reader& r);

}  // namespace reader
