// OMZ files, in both formats. The classic file: "OMZ", then one section per
// optimised member; a section is the member's name (0..255 bytes), 0x00,
// seek point records (record.h), 0xFF. OMZ 2 (omz2.h): checked, indexed,
// compact, for members of any size. Readers tell the two apart by the
// magic; each is appended to in its own format only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "seek/omz2.h"
#include "seek/record.h"

namespace seek {

struct OmzIndex;

enum class OmzFormat : uint8_t { Classic, Omz2 };
const char* FormatName(OmzFormat f);  // "classic", "OMZ 2"

inline constexpr char kOmzMagic[3] = {'O', 'M', 'Z'};
constexpr uint32_t kOmzMagicSize = 3;
constexpr uint8_t kOmzSectionEnd = 0xFF;
constexpr uint32_t kMaxMemberName = 255;

// --- Writing ----------------------------------------------------------------
//
// An append never harms what is there: a name that holds anything but an
// OMZ file is never written; the file is created, with its magic, only
// where no file of that name exists; a section goes in under an exclusive
// lock of the file, at the file's end as it is under the lock, in pieces
// streamed from the scan file; whatever fails, the file is cut back to its
// old length. A section that an earlier write left cut short (the process
// was killed) is cut off first, so the file reads whole again.

// Failures come back as errors whose message names the file: NotOmz (the
// name holds something else: never written), OmzDamaged (damaged before its
// end: a section behind the damage could not be read), OmzWrite (the
// system's failure), ScanFile (a seek info could not be read back).

// How long an append waits for another to finish.
constexpr int kOmzLockWaitMs = 30000;

// Opens an existing regular file at `path` and takes its exclusive lock, or
// creates it holding `bytes` (the name appears with them, already locked).
// NotOmz for a name that is no regular file.
platform::Error OpenOmzLocked(platform::File& f, const std::string& path, const void* bytes, size_t n, bool& created);

// Closes an OMZ file appended to, which gives up its lock; 0 or the close's
// error. A failed close may mean lost writes: the file is then opened and
// locked again, and `reclaimable` says whether it still ends at `end` (no
// one appended behind us), so that the writes can be taken back; it stays
// open then, closed otherwise.
int CloseAppended(platform::File& f, const std::string& path, uint64_t end, bool& reclaimable);

// One section being appended: BeginOmzSection, AddOmzRecord for each
// record, CommitOmzSection. An append that is not committed is cut back
// (AbandonOmzSection, or the destructor).
struct OmzAppend {
  platform::File file;
  std::string path;
  bool created = false;   // the file did not exist
  bool writing = false;   // begun and not yet committed: bytes from oldSize on are ours
  uint64_t oldSize = 0;   // where the section starts
  uint64_t end = 0;       // where its next byte goes
  uint64_t tornAt = 0;    // a section cut short that was cut off first: where it started
  uint64_t tornBytes = 0; // and its length (0: none)
  std::vector<uint8_t> buffer;
  platform::Error error;

  OmzAppend() = default;
  OmzAppend(const OmzAppend&) = delete;
  OmzAppend& operator=(const OmzAppend&) = delete;
  ~OmzAppend();
};

// After an error the append is abandoned already.
platform::Error BeginOmzSection(OmzAppend& a, const std::string& omzName, const std::string& memberName);
// The point's record and its seek info, read from `infoFile` at the item's infoOffset.
platform::Error AddOmzRecord(OmzAppend& a, const SeekPointItem& item, const platform::File& infoFile);
platform::Error CommitOmzSection(OmzAppend& a);
void AbandonOmzSection(OmzAppend& a);

// What an append did besides adding its section.
struct OmzAppendNote {
  bool created = false;
  uint64_t tornAt = 0;
  uint64_t tornBytes = 0;
};

// Appends the member's section with the marked items, their seek infos read
// from `scanFile`.
platform::Error WriteOmzSection(const std::string& omzName, const std::string& memberName,
                                const platform::File& scanFile, const std::vector<SeekPointItem>& items,
                                OmzAppendNote* note = nullptr);

// Whether `omzName` could take a section: no file of that name, or an OMZ
// file of either format with no damage but perhaps a last section cut short
// (an append cuts that off first). `exists` tells which; `index` gets the
// file's format and the names of its sections. The append checks again
// under its lock; this is for refusing early.
platform::Error CheckOmzTarget(const std::string& omzName, OmzIndex& index, bool& exists);

// --- Writing OMZ 2 -----------------------------------------------------------
//
// The same rules for OMZ 2 files, which take OMZ 2 sections only: a section
// is streamed in, under the exclusive lock, at the file's end as it stands
// (before its directory and tail, which the append writes anew behind it);
// whatever fails, the file is put back as it was. A section that a killed
// write left cut short, or sections left without a directory, are found by
// walking the chunks: the first is cut off, the others listed again.

struct Omz2Append {
  platform::File file;
  std::string path;
  bool created = false;
  bool writing = false;   // begun and not yet committed
  uint64_t oldSize = 0;   // the file's length before the append
  uint64_t cutAt = 0;     // where the append cut the file (its old directory, or a torn chunk)
  std::vector<uint8_t> cutBytes;  // the old directory and tail, put back on failure
  uint64_t tornAt = 0;    // a chunk cut short that was cut off: where it started
  uint64_t tornBytes = 0;
  uint64_t sectionAt = 0;  // this section's frame
  uint64_t end = 0;        // where the next byte goes
  struct Listed {
    omz2::DirectoryEntry entry;
    std::string name;
  };
  std::vector<Listed> directory;  // every section of the file, this one last once committed
  omz2::SectionHeader header;
  std::string name;
  std::vector<omz2::PointEntry> points;
  std::vector<uint8_t> buffer;
  platform::Error error;

  Omz2Append() = default;
  Omz2Append(const Omz2Append&) = delete;
  Omz2Append& operator=(const Omz2Append&) = delete;
  ~Omz2Append();
};

// Opens (or creates) the file and begins a section of `pointCount` points
// and `checkCount` check blocks for the member of that name and
// fingerprint. After an error the append is abandoned already.
platform::Error BeginOmz2Section(Omz2Append& a, const std::string& omzName, const std::string& memberName,
                                 const omz2::Fingerprint& fingerprint, uint64_t pointCount, uint64_t checkCount);
// The next point, in stream order, with its seek info as stored (`codec`).
platform::Error AddOmz2Point(Omz2Append& a, const SeekPoint& point, uint8_t codec, const uint8_t* stored,
                             uint32_t storedSize);
// Writes the tables (with `checks`, checkCount of them), the directory and
// the tail.
platform::Error CommitOmz2Section(Omz2Append& a, const std::vector<uint32_t>& checks);
void AbandonOmz2Section(Omz2Append& a);

// --- Reading ----------------------------------------------------------------

// An OMZ file open for reading. Only read at explicit positions once open,
// so any number of readers in any threads may share it.
struct OmzFile {
  std::string path;
  platform::File file;
  OmzFormat format = OmzFormat::Classic;
};

// Opens an OMZ file of either format read-only and checks its magic (and an
// OMZ 2 file's header); NotOmz for anything else.
platform::Error OpenOmzFile(OmzFile& f, const std::string& path);
// The same for a file open already (a source, for one), named by its name.
platform::Error OpenOmzFile(OmzFile& f, platform::File file);

// The OMZ file that belongs to an archive by name, used where none is
// given: the archive's name with its extension (if any) replaced by ".omz"
// (data.zip: data.omz).
std::string DefaultOmzName(const std::string& archive);

// Whether the file's first bytes are an OMZ file's magic (either format).
bool IsOmzFile(const std::string& path);

struct OmzSection {
  std::string memberName;
  uint64_t offset = 0;       // of the section in the file (OMZ 2: of its frame)
  uint64_t recordCount = 0;  // points in the file (`points` may hold none of them)
  // Each with the offset of its seek info in the file (OMZ 2: of the stored
  // info's header).
  std::vector<SeekPointItem> points;
  // OMZ 2 only: the member it was made for, and the CRC-32 of each check
  // block (omz2.h) when the points are kept.
  bool hasFingerprint = false;
  omz2::Fingerprint fingerprint;
  uint64_t tablesLength = 0;
  uint32_t checkBlock = 0;
  std::vector<uint32_t> checks;
};

// What a file's sections are. A file cut short (a write that never ended)
// or damaged further on still gives the sections complete before the
// damage; `damageAt` is where reading stopped (the file's size when it
// reads whole).
struct OmzIndex {
  OmzFormat format = OmzFormat::Classic;
  std::vector<OmzSection> sections;
  uint64_t sectionCount = 0;  // complete sections in the file, kept or not
  uint64_t fileSize = 0;
  uint64_t damageAt = 0;
  // What lies from damageAt on is the start of a section whose write never
  // ended, rather than damage (OMZ 2: or its directory and tail are missing).
  bool cutShort = false;
  // OMZ 2: sections left out because their tables did not check, in words;
  // where the directory that the tail names starts (0: none).
  std::vector<std::string> setAside;
  uint64_t directoryAt = 0;
  bool Whole() const { return damageAt == fileSize && !cutShort; }
};

// Where a walk can put the points of the sections it keeps, instead of
// OmzSection::points, for a caller that holds them in a form of its own.
// They come in file order; the sections' record counts say whose they are.
// A walk that turns back takes back what it gave since: Truncate keeps the
// first `count` points.
class OmzPointSink {
 public:
  virtual ~OmzPointSink() = default;
  virtual void Add(const SeekPointItem& item) = 0;
  virtual uint64_t Count() const = 0;
  virtual void Truncate(uint64_t count) = 0;
};

// How much of the sections an index keeps.
enum class OmzKeep {
  Nothing,  // the file is only checked
  Names,    // sections with their names and record counts, no points
  Points,
};

// Reads the names and record headers of an OMZ file, stepping over the seek
// infos, under a shared lock (waiting for an append to finish; a lock that
// cannot be had only costs that guarantee). With `onlyMember`, only that
// member's sections are kept, so the memory the index takes follows that
// member, not the file. A file damaged or cut short gives the sections
// complete before the damage (see OmzIndex): not an error.
platform::Error ReadOmzIndex(OmzFile& f, OmzIndex& index, const std::string* onlyMember = nullptr,
                             OmzKeep keep = OmzKeep::Points, OmzPointSink* sink = nullptr);

// The walk of a classic file the caller holds: a record may begin with
// 0xFF, like a section's end, so a record is taken where its fields are
// plausible and the rest of the file then reads. NotOmz when the file does
// not begin with the magic.
platform::Error WalkOmzFile(const platform::File& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                            OmzPointSink* sink = nullptr);

// An OMZ 2 file's index, on a file the caller holds: the directory found
// through the tail, or, where the tail is missing or damaged (a write that
// never ended), the chunks walked from the start.
platform::Error ReadOmz2Index(const platform::File& f, OmzIndex& index, const std::string* onlyMember, OmzKeep keep,
                              OmzPointSink* sink = nullptr);

// Whether an open file of either format could take a section: NotOmz, or
// OmzDamaged for damage other than a last section cut short (which an
// append cuts off first). `index` is read as ReadOmzIndex reads it.
platform::Error CheckOmzFile(const platform::File& f, OmzIndex& index, OmzKeep keep);

// The index's damage in words: "" for a whole file.
std::string OmzDamageText(const OmzIndex& index);

// Reads a point's seek info and checks its runs.
platform::Error ReadSeekInfo(const OmzFile& f, const SeekPointItem& item, std::vector<uint8_t>& info);

}  // namespace seek
