// The OMZ file: "OMZ", then one section per optimised member. A section is
// the member's name (0..255 bytes), 0x00, seek point records (record.h),
// 0xFF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "seek/record.h"
#include "seek/seek_points.h"

namespace seek {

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

// Failures that are not the system's, handed back like errno values.
constexpr int kNotAnOmzFile = 0x10100;    // the name holds something else: never written
constexpr int kDamagedOmzFile = 0x10101;  // damaged before its end: a section behind it could not be read
std::string OmzErrorText(int err);        // also the system's errno texts

// How long an append waits for another to finish.
constexpr int kOmzLockWaitMs = 30000;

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
  int error = 0;

  OmzAppend() = default;
  OmzAppend(const OmzAppend&) = delete;
  OmzAppend& operator=(const OmzAppend&) = delete;
  ~OmzAppend();
};

// Each returns 0 or the error (errno, kNotAnOmzFile, kDamagedOmzFile); after
// an error the append is abandoned already.
int BeginOmzSection(OmzAppend& a, const std::string& omzName, const std::string& memberName);
// The record and its seek info, read from `infoFile` at `infoOffset`.
int AddOmzRecord(OmzAppend& a, const SeekRecord& record, const platform::File& infoFile, uint64_t infoOffset);
int CommitOmzSection(OmzAppend& a);
void AbandonOmzSection(OmzAppend& a);

// What an append did besides adding its section.
struct OmzAppendNote {
  bool created = false;
  uint64_t tornAt = 0;
  uint64_t tornBytes = 0;
};

// Appends the member's section with the marked items, their seek infos read
// from `scanFile`. Returns 0 or the error, as above.
int WriteOmzSection(const std::string& omzName, const std::string& memberName, const platform::File& scanFile,
                    const std::vector<SeekPointItem>& items, OmzAppendNote* note = nullptr);

// --- Reading ----------------------------------------------------------------

// A record of an OMZ file; its seek info lies at `infoOffset` in the file.
struct OmzEntry {
  SeekRecord record;
  uint64_t infoOffset = 0;
};

struct OmzSection {
  std::string memberName;
  uint64_t offset = 0;       // of the section in the file
  uint64_t recordCount = 0;  // records in the file (`records` may hold none of them)
  std::vector<OmzEntry> records;
};

// What a file's sections are. A file cut short (a write that never ended)
// or damaged further on still gives the sections complete before the
// damage; `damageAt` is where reading stopped (the file's size when it
// reads whole).
struct OmzIndex {
  std::vector<OmzSection> sections;
  uint64_t sectionCount = 0;  // complete sections in the file, kept or not
  uint64_t fileSize = 0;
  uint64_t damageAt = 0;
  // What lies from damageAt on is the start of a section whose write never
  // ended, rather than damage.
  bool cutShort = false;
  bool Whole() const { return damageAt == fileSize; }
};

// Reads the names and record headers of an open OMZ file, stepping over the
// seek infos. A record may begin with 0xFF, like a section's end: a record
// is taken where its fields are plausible and the rest of the file then
// reads. With `onlyMember`, only that member's sections are kept, so the
// memory the index takes follows that member, not the file; `keep` says how
// much of them. Returns an empty string, or why the file is no OMZ file at
// all.
enum class OmzKeep {
  Nothing,  // the file is only checked
  Names,    // sections with their names and record counts, no records
  Records,
};
std::string ReadOmzIndex(const platform::File& f, OmzIndex& index, const std::string* onlyMember = nullptr,
                         OmzKeep keep = OmzKeep::Records);

// Whether the file could take a section: 0, kNotAnOmzFile, or
// kDamagedOmzFile for damage other than a last section cut short (which an
// append cuts off first). `index` is read as ReadOmzIndex reads it.
int CheckOmzFile(const platform::File& f, OmzIndex& index, OmzKeep keep);

// The index's damage in words: "" for a whole file.
std::string OmzDamageText(const OmzIndex& index);

// Reads a record's seek info. Returns an empty string or what is wrong.
std::string ReadSeekInfo(const platform::File& f, const OmzEntry& entry, std::vector<uint8_t>& info);

}  // namespace seek
