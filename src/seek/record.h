// The seek point: where a decoder resumes a member; the item that lists one;
// and the two records a point takes on disk. Every field offset of both
// records is written here and nowhere else. All numbers are little-endian.
//
//   scan file record (24 bytes, then the seek info)
//     0 compressedPos u32   4 uncompressedPos u32   8 windowPos u32
//    12 bitBuffer u32      16 bitCount u32         20 seekInfoSize u32
//   Positions past 4 GiB keep their bits 32 to 47 in the upper halves of
//   windowPos (uncompressedPos's) and bitCount (compressedPos's), which
//   are zero below 4 GiB.
//
//   classic OMZ record (16 bytes, then the seek info): positions below 4 GiB
//     0 compressedPos u32   4 uncompressedPos u32
//     8 bitState u32 = bitCount << 16 | bitBuffer (bits 24..31 zero)
//    12 windowPos u16      14 seekInfoSize u16
#pragma once

#include <cstddef>
#include <cstdint>

namespace seek {

// The state at a block boundary: what the byte-at-a-time reader holds, where
// the window stands and how much output lies before it.
struct SeekPoint {
  uint64_t compressedPos = 0;    // member-relative offset of the next compressed byte to load
  uint64_t uncompressedPos = 0;  // output flushed out of the window before the point
  uint16_t windowPos = 0;        // where in the window the next byte goes
  uint32_t bitBuffer = 0;        // the bitCount loaded bits not yet used
  uint8_t bitCount = 0;
  uint32_t seekInfoSize = 0;

  // The point's offset in the decoded member.
  uint64_t Position() const { return uncompressedPos + windowPos; }
  // Offset, in bits from the member's first compressed byte, of the next bit to decode.
  uint64_t BitOffset() const { return compressedPos * 8 - bitCount; }
};

// A seek point as it is listed: the point, where its seek info lies (in a
// scan file, or in an OMZ file), and the user's mark.
struct SeekPointItem {
  SeekPoint point;
  uint64_t infoOffset : 47 = 0;  // of the seek info in its file
  uint64_t file : 16 = 0;        // which of several OMZ files holds it
  uint64_t marked : 1 = 0;
};
static_assert(sizeof(SeekPointItem) == 40);
// Files a list of items can tell apart (SeekPointItem::file).
constexpr size_t kMaxItemFiles = 0xFFFF;

// Little-endian numbers of the scan file, the seek info and the OMZ file.
inline uint32_t GetU16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) { return GetU16(p) | GetU16(p + 2) << 16; }
inline void SetU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void SetU32(uint8_t* p, uint32_t v) {
  SetU16(p, v & 0xFFFF);
  SetU16(p + 2, v >> 16);
}

namespace scan_record {
constexpr uint32_t kSize = 24;
constexpr uint32_t kCompressedPos = 0;
constexpr uint32_t kUncompressedPos = 4;
constexpr uint32_t kWindowPos = 8;
constexpr uint32_t kBitBuffer = 12;
constexpr uint32_t kBitCount = 16;
constexpr uint32_t kSeekInfoSize = 20;

// Positions of at most 48 bits.
constexpr uint64_t kMaxPosition = (uint64_t{1} << 48) - 1;
void Encode(const SeekPoint& r, uint8_t* out);
// The low 16 bits of windowPos and 8 of bitCount are kept, as they always were.
SeekPoint Decode(const uint8_t* in);
}  // namespace scan_record

namespace omz_record {
constexpr uint32_t kSize = 16;
constexpr uint32_t kCompressedPos = 0;
constexpr uint32_t kUncompressedPos = 4;
constexpr uint32_t kBitState = 8;
constexpr uint32_t kWindowPos = 12;
constexpr uint32_t kSeekInfoSize = 14;

uint32_t PackBitState(uint8_t bitCount, uint32_t bitBuffer);
// Whether a point's positions fit the record's 32 bits.
inline bool Fits(const SeekPoint& r) { return r.compressedPos <= UINT32_MAX && r.uncompressedPos <= UINT32_MAX; }
void Encode(const SeekPoint& r, uint8_t* out);  // a point that Fits
SeekPoint Decode(const uint8_t* in);
// Whether a record's fixed fields can be those of a seek point (the seek
// info is not looked at): bit state within 15 bits, window position within
// the window, uncompressedPos a whole number of windows.
bool Plausible(const uint8_t* in);
}  // namespace omz_record

}  // namespace seek
