// ZIP directory reader, two ways. OpenZip lists an archive's members from
// its end: the end record, the ZIP64 end record and the central directory,
// a few large reads whatever the number of members; a member's local header
// is read when the member is used (Locate), and checked against its
// central entry. An archive without a central directory that can be read
// (one cut short) is walked instead, as the screens always walk:
//
// The walk (OpenArchive) reads the local headers from the first byte. The
// central directory is consulted only where a local header cannot say
// where its member ends: a member written with a data descriptor (flag bit
// 3) or with ZIP64 sizes and no ZIP64 extra field. Damage never stops the
// program: the walk ends, and the members listed so far remain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace archive {

struct ArchiveEntry {
  std::string name;  // bytes exactly as stored, separators included, of any length
  uint32_t method = 0;
  uint64_t dataOffset = 0;  // first compressed byte
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  bool utf8Name = false;   // general purpose flag bit 11: the name is UTF-8, not code page 437
  bool encrypted = false;  // flag bit 0: the data cannot be decoded without a password
  uint16_t modTime = 0;    // DOS time and date of the last change
  uint16_t modDate = 0;
  uint32_t crc = 0;
  uint64_t headerOffset = 0;  // of the member's local header
  // dataOffset is known: the local header was read (by the walk, or by
  // Locate for a member listed from the central directory).
  bool located = false;
};

inline constexpr uint32_t kMethodStored = 0;
inline constexpr uint32_t kMethodDeflate = 8;
// Members smaller than a window gain nothing from seek points.
inline constexpr uint32_t kOptimisableSize = 32768;

// Worth optimising: deflated, larger than a window, and readable.
inline bool Optimisable(const ArchiveEntry& e) {
  return e.method == kMethodDeflate && e.uncompressedSize > kOptimisableSize && !e.encrypted;
}

// The compressed data of one member of an open archive, and what its
// decoded bytes must come to.
struct MemberData {
  const platform::File* file = nullptr;
  uint64_t dataStart = 0;  // archive offset of the first compressed byte
  uint64_t compressedSize = 0;
  uint32_t method = 0;
  // The archive's size and CRC-32 of the decoded bytes; `checked` says they
  // are given, and a run that accounts for every byte compares them.
  uint64_t uncompressedSize = 0;
  uint32_t crc = 0;
  bool checked = false;
};

// The fixed part of a local header (the 26 bytes behind its signature), with
// its name and extra field.
struct LocalHeader {
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t modTime = 0;
  uint16_t modDate = 0;
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  std::string name;
  std::string extra;
};

// What the central directory says of the member whose local header stands at
// `localOffset`.
struct CentralRecord {
  uint64_t localOffset = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// Why the walk of the local headers ended.
enum class WalkEnd {
  CentralDirectory,  // the records after the members: the normal end
  NoLocalHeader,     // other bytes where a header belongs (a prepended stub, damage, no ZIP archive)
  FileEnd,           // the file ends where a header belongs
  CutHeader,         // the file ends inside a header, its name or its extra field
  DataPastEnd,       // a member's data runs past the end of the file
  UnknownSize,       // a member's sizes follow its data and the central directory lacks it
};

struct ArchiveReader {
  platform::File ArchiveFile;
  // In the order of the central directory, or of the local headers where
  // they were walked.
  std::vector<ArchiveEntry> members;
  bool fromCentral = false;           // listed from the central directory
  LocalHeader header;                 // the last local header read
  WalkEnd walkEnd = WalkEnd::CentralDirectory;
  uint64_t walkEndOffset = 0;  // where the walk ended
  // Loaded on first need, sorted by localOffset.
  bool centralLoaded = false;
  bool endRecordFound = false;
  std::vector<CentralRecord> central;
};

// Opens `path` read-only and lists its members. Returns 0, or errno when the
// file cannot be opened (nothing is listed then); the caller reports it.
// The screens open archives this way; everything else through OpenZip.
int OpenArchive(ArchiveReader& r, const std::string& path);

// Opens `path`, which must be a regular file and a ZIP archive, read-only
// and lists its members from the central directory (the walk where there
// is none). Bytes in front of the archive (a self-extracting stub) are
// allowed for.
platform::Error OpenZip(ArchiveReader& r, const std::string& path);
// The same for a file open already (a source, for one).
platform::Error OpenZip(ArchiveReader& r, platform::File file);

// Reads the local header of a member listed from the central directory and
// sets its dataOffset. A header that is missing or disagrees with the
// central entry (name, method, encryption, CRC-32 or sizes where it gives
// them), or data that runs past the archive's end, is an error for that
// member, in words. Nothing for a member located already.
platform::Error Locate(const ArchiveReader& r, ArchiveEntry& m);

// The first member of that name (exact bytes), or null: a name stands for
// that one wherever members are named (OMZ sections, commands, the library).
const ArchiveEntry* FindMember(const ArchiveReader& r, std::string_view name);

// Where the member's compressed data lies. A member not located yet is
// located on a copy (Locate says why that fails; its data is empty then).
MemberData DataOf(const ArchiveReader& r, const ArchiveEntry& m);

// Whether the member's data can be read at all: stored or deflated, not
// encrypted, a stored member's sizes alike.
platform::Error CheckReadable(const ArchiveEntry& m);

// Walks the local headers from `offset` and appends one entry per member.
void ReadMemberList(ArchiveReader& r, uint64_t offset);

// Reads the local header at `offset` with its name and extra field into
// r.header. False when the walk must end (r.walkEnd says why): another
// record, or a short read. Names and extra fields have any length the
// header gives (up to 65535 bytes).
bool ReadLocalHeader(ArchiveReader& r, uint64_t offset);

// Whether the open file is a ZIP archive at all: it lists a member, begins
// with a ZIP record, or has an end record.
bool IsZipArchive(ArchiveReader& r);

// Whether a deflated member's first block is also its last: the first bit
// of its data (BFINAL) is set. Such a member has no block boundary, so no
// seek point, and need not be scanned to know it. False when its first byte
// cannot be read.
bool FirstBlockIsLast(const ArchiveReader& r, const ArchiveEntry& m);

// The walk's end in words, or an empty string for the normal end.
std::string WalkEndText(const ArchiveReader& r);

// When the archive file ends inside the member's compressed data (a copy
// cut short), that in words, for whoever fails to decode it; otherwise "".
std::string DataCutText(const ArchiveReader& r, const ArchiveEntry& m);

void AppendArchiveEntry(ArchiveReader& r, const ArchiveEntry& entry);

void ReleaseMemberList(ArchiveReader& r);

// Closes ArchiveFile (when open) and releases the member list.
void CloseArchive(ArchiveReader& r);

}  // namespace archive
