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

// Opens an existing OMZ file for appending, or creates it with its magic
// when no file of that name exists. Returns 0 or errno. `created` tells
// which, and `oldSize` is where the new section starts.
int OpenOmzFile(platform::File& f, const std::string& name, bool& created, uint64_t& oldSize);

// Appends the member's section with the marked items; on any failure the
// file is left as it was (a file created here is removed). Returns 0 or
// errno. The items are released either way.
int WriteOmzSection(const std::string& omzName, const std::string& memberName, std::vector<SeekPointItem>& items);

// The section bytes (without magic) for the marked items.
std::vector<uint8_t> BuildOmzSection(const std::string& memberName, const std::vector<SeekPointItem>& items);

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
  uint64_t fileSize = 0;
  uint64_t damageAt = 0;
  bool Whole() const { return damageAt == fileSize; }
};

// Reads the names and record headers of an open OMZ file, stepping over the
// seek infos. A record may begin with 0xFF, like a section's end: a record
// is taken where its fields are plausible and the rest of the file then
// reads. With `onlyMember`, only that member's sections keep their records.
// Returns an empty string, or why the file is no OMZ file at all.
std::string ReadOmzIndex(const platform::File& f, OmzIndex& index, const std::string* onlyMember = nullptr);

// Reads a record's seek info. Returns an empty string or what is wrong.
std::string ReadSeekInfo(const platform::File& f, const OmzEntry& entry, std::vector<uint8_t>& info);

}  // namespace seek
