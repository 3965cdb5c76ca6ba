// The OMZ file ("OMZ", then one section per optimised member) and the bridge
// from the scan file to it.
//
// Section: the member's name (0..255 bytes), 0x00, the seek point records,
// 0xFF. Record: compressedPos u32, uncompressedPos u32, bitState u32
// (bitCount << 16 | bitBuffer), windowPos u16, seekInfoSize u16, seek info.
// All little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "seek/scan.h"

namespace seek {

inline constexpr char kOmzMagic[3] = {'O', 'M', 'Z'};
constexpr uint32_t kOmzRecordHeaderSize = 16;
constexpr uint8_t kOmzSectionEnd = 0xFF;

struct SeekPointItem {
  uint32_t compressedPos = 0;
  uint32_t uncompressedPos = 0;
  uint32_t bitBuffer = 0;
  uint8_t bitCount = 0;
  uint16_t windowPos = 0;
  uint16_t seekInfoSize = 0;
  // The seek info, either held here or left in the scan file (a big member
  // has thousands of points of up to 32 KiB each): read it with SeekInfoOf.
  std::vector<uint8_t> seekInfo;
  std::shared_ptr<platform::File> seekInfoFile;
  uint64_t seekInfoOffset = 0;
  std::string text;  // the line shown for the point
  bool marked = false;
};

// Reads the records of the last scan back from the scanner's scan file and
// deletes its name; the seek infos stay in the (now nameless) file until the
// last item is released. Returns 0, or errno when there is no scan file; a
// file cut short stops the program with a read error.
int LoadSeekPoints(Scanner& s, std::vector<SeekPointItem>& items);

std::vector<uint8_t> SeekInfoOf(const SeekPointItem& item);

// "   compressed    uncompressed     info size" columns: 10, 15, 15.
std::string SeekPointText(uint32_t compressedPos, uint32_t uncompressedPos, uint32_t seekInfoSize);

// Opens an existing OMZ file for appending, or creates it with its magic
// when no file of that name exists. Returns 0 or errno. `created` tells
// which, and `oldSize` is where the new section starts.
int OpenOmzFile(platform::File& f, const std::string& name, bool& created, uint64_t& oldSize);

// Appends the member's section with the marked items, in one write; on any
// failure the file is left as it was (a file created here is removed).
// Returns 0 or errno. The items are released either way.
int WriteOmzSection(const std::string& omzName, const std::string& memberName, std::vector<SeekPointItem>& items);

// The section bytes (without magic) for the marked items.
std::vector<uint8_t> BuildOmzSection(const std::string& memberName, const std::vector<SeekPointItem>& items);

// Reading OMZ files back.
struct OmzRecord {
  uint32_t compressedPos = 0;
  uint32_t uncompressedPos = 0;
  uint32_t bitBuffer = 0;
  uint8_t bitCount = 0;
  uint16_t windowPos = 0;
  std::vector<uint8_t> seekInfo;
};

struct OmzSection {
  std::string memberName;
  uint64_t offset = 0;  // of the section in the file
  std::vector<OmzRecord> records;
};

// Parses a whole OMZ file. A record may begin with the byte 0xFF, which is
// also a section's end: a record is taken only when its fields are valid and
// the rest of the file then parses. Returns an empty string, or what is wrong.
std::string ParseOmz(const std::vector<uint8_t>& bytes, std::vector<OmzSection>& sections);

// Reads and parses the file at `path`.
std::string ReadOmzFile(const std::string& path, std::vector<OmzSection>& sections);

}  // namespace seek
