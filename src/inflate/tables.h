// Huffman decoding tables: multi-level lookup tables built from code lengths.
//
// A table is a tree of levels. Each level is one allocation of 2^k + 1 slots:
// a header slot followed by 2^k slots indexed by the next k bits of the
// stream (least significant bit first). Handles point at the first slot
// proper; the header sits at [-1] and chains every level of one table in
// allocation order, so freeing never follows links.
#pragma once

#include <cstdint>

namespace inflater {

// Slot tags.
constexpr uint8_t kTagEndOfBlock = 15;
constexpr uint8_t kTagLiteral = 16;
constexpr uint8_t kTagLinkBase = 16;  // 17..31: link, next level has tag-16 index bits
constexpr uint8_t kTagInvalid = 99;
constexpr int kMaxCodeBits = 16;

struct DecodeEntry {
  uint8_t tag;     // 0..13: length/distance with `tag` extra bits; 15 end of block; 16 literal; 17..31 link; 99 invalid
  uint8_t bits;    // bits to drop for this slot
  uint16_t value;  // literal byte, 256, base length/distance; in a header: the level's slot count
  DecodeEntry* subTable;  // link: next level; header: next level of the free chain
};

enum class TableResult {
  Complete,
  Incomplete,  // usable: some bit patterns decode as invalid codes
  BadLengths,  // over-subscribed, a length above 16, or a symbol without a base
  NoMemory,
};

// Symbols below `s` are simple (value = symbol, literal below 256, end of
// block at 256); from `s` up, value and tag come from bases/extras.
// lookupBits: in, the preferred root index bits; out, the bits used.
TableResult BuildDecodeTable(const uint16_t* lengths, uint16_t n, uint16_t s, const uint16_t* bases,
                             const uint16_t* extras, DecodeEntry** table, int32_t* lookupBits);

void FreeDecodeTable(DecodeEntry* table);

}  // namespace inflater
