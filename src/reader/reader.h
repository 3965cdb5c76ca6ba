// Random access to one member of a ZIP archive: any range of its decoded
// bytes, decoding resumed at the nearest seek point that OMZ files hold for
// it.
//
// An Archive and its OmzFiles are only read once open (at explicit
// positions), so any number of Readers, in any threads, may share them. A
// Reader is one decoder and serves one thread at a time. Its memory is the
// decoder's window and buffers plus one SeekPoint per seek point, whatever
// the size of the OMZ files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "platform/files.h"
#include "seek/scan.h"

namespace reader {

// The numbers are those of omz_result (include/omz.h).
enum class Status : int {
  Ok = 0,
  ArchiveUnreadable = 1,
  NotZip = 2,
  NoMember = 3,
  Method = 4,
  Encrypted = 5,
  OmzUnreadable = 6,
  NotOmz = 7,
  OmzMismatch = 8,
  BadData = 9,
  NoMemory = 10,
  Argument = 11,
};

// An error as a value: what kind, and a message that names the file or
// member and says what is wrong.
struct Error {
  Status status = Status::Ok;
  std::string message;
  explicit operator bool() const { return status != Status::Ok; }
};

struct Archive {
  std::string path;
  archive::ArchiveReader zip;
};

// Opens a ZIP archive read-only and lists its members.
Error OpenArchive(Archive& a, const std::string& path);

// The first member of that name (exact bytes), or null.
const archive::ArchiveEntry* FindMember(const Archive& a, std::string_view name);

struct OmzFile {
  std::string path;
  platform::File file;
};

// Opens an OMZ file read-only and checks its magic; its sections are read
// only when a member is opened.
Error OpenOmzFile(OmzFile& f, const std::string& path);

// A seek point of the member being read, 24 bytes: the record's fields and
// where its seek info lies.
struct SeekPoint {
  uint64_t infoOffset : 48;  // of the seek info in its OMZ file
  uint64_t file : 16;        // index of that file among the reader's OMZ files
  uint32_t compressedPos;
  uint32_t uncompressedPos;
  uint16_t windowPos;
  uint16_t seekInfoSize;
  uint16_t bitBuffer;
  uint8_t bitCount;

  uint64_t Position() const { return uint64_t{uncompressedPos} + windowPos; }
  // Offset, in bits from the member's first compressed byte, of the next bit to decode.
  uint64_t BitOffset() const { return uint64_t{compressedPos} * 8 - bitCount; }
  seek::SeekRecord Record() const;
};
static_assert(sizeof(SeekPoint) == 24);

// At most this many OMZ files per reader (SeekPoint::file).
constexpr size_t kMaxOmzFiles = 0xFFFF;

// Gathers the seek points of `member` from the sections of its name in the
// OMZ files, sorted by position. Only the record headers are read; the seek
// infos are stepped over. A section that cannot belong to the member (a
// point beyond its sizes, points out of order, sections that disagree) is
// an error. An OMZ file damaged behind its complete sections (a write that
// never ended) gives the points of those sections, and a note in `notes`.
Error IndexSeekPoints(std::span<const OmzFile> omz, const archive::ArchiveEntry& member,
                      std::vector<SeekPoint>& points, std::vector<std::string>* notes = nullptr);

// The seek points of every member of `a` at once, each OMZ file read once:
// points[i] belongs to a.zip.members[i]. A section goes to the first member
// of its name, as OpenMember finds it. A section that cannot belong to its
// member leaves that member without points; that, and OMZ files read only
// up to damage, are told in `notes`.
Error IndexArchive(std::span<const OmzFile> omz, const Archive& a, std::vector<std::vector<SeekPoint>>& points,
                   std::vector<std::string>& notes);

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
  virtual void Keep(uint64_t member, const seek::SeekRecord& record, std::span<const uint8_t> window) = 0;
  // The last checkpoint at or before `offset` and at or after `from`, with
  // its window copied into `window` unless that is empty.
  virtual bool Find(uint64_t member, uint64_t offset, uint64_t from, seek::SeekRecord& record,
                    std::span<uint8_t> window) = 0;
};

// A reader with a store offers it a checkpoint at the first block boundary
// past every multiple of this many output bytes, unless a seek point of its
// OMZ files lies closer before it.
constexpr uint64_t kCheckpointSpacing = 1 << 20;

struct Reader {
  const Archive* archive = nullptr;
  archive::ArchiveEntry member;
  std::span<const OmzFile> omz;
  std::vector<SeekPoint> points;
  std::vector<std::string> notes;  // OMZ files read only up to damage

  // The run: set up at a start point, it goes on where the last read
  // stopped. Output offsets from `validFrom` on, as far back as the engine's
  // history reaches, can be copied without decoding.
  seek::Scanner scanner;
  bool running = false;
  uint64_t validFrom = 0;
  const SeekPoint* start = nullptr;  // the OMZ point the run resumed at, if any
  uint64_t startPosition = 0;        // where the run resumed
  std::vector<uint8_t> info;         // the seek info being laid into the window
  uint64_t resumes = 0;              // runs started, for tests and statistics
  uint64_t checkpointResumes = 0;    // of those, runs started at a checkpoint

  // Optional; set before the first read.
  CheckpointStore* checkpoints = nullptr;
  uint64_t checkpointSpacing = kCheckpointSpacing;
  uint64_t lastMark = 0;              // spacing multiple of the last boundary looked at
  std::vector<uint8_t> windowImage;   // a checkpoint's window, on its way in or out
};

// Sets `r` up to read the first member named `name`. The archive and the
// OMZ files must stay open as long as `r` reads.
Error OpenMember(Reader& r, const Archive& a, std::string_view name, std::span<const OmzFile> omz);

// Sets `r` up to read `member`, an entry of a.zip.members, with its seek
// points gathered already (IndexArchive): for a caller that opens members
// often, or members that share a name.
Error OpenEntry(Reader& r, const Archive& a, const archive::ArchiveEntry& member, std::span<const OmzFile> omz,
                std::vector<SeekPoint> points);

// Copies up to dest.size() bytes at `offset` into dest, like pread: `got`
// is short only at the member's end, 0 at or past it. On failure got is 0.
Error Read(Reader& r, uint64_t offset, std::span<uint8_t> dest, size_t& got);

}  // namespace reader
