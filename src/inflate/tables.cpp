#include "inflate/tables.h"

#include <cstdlib>
#include <cstring>

namespace inflater {

namespace {

// Allocates one zeroed level of 2^bits slots plus its header.
DecodeEntry* AllocateLevel(int bits) {
  const size_t slots = (size_t{1} << bits) + 1;
  auto* block = static_cast<DecodeEntry*>(std::calloc(slots, sizeof(DecodeEntry)));
  if (!block) return nullptr;
  block[0].value = static_cast<uint16_t>(slots - 1);  // the slot count; 65536 wraps to 0
  return block + 1;
}

}  // namespace

void FreeDecodeTable(DecodeEntry* table) {
  while (table) {
    DecodeEntry* next = table[-1].subTable;
    std::free(table - 1);
    table = next;
  }
}

// Canonical codes (shortest first, then by symbol) are walked in order while
// their bit-reversed value indexes the current level. A code longer than the
// open levels opens a new level sized to the codes that will land in it;
// a finished level is closed when the code's low bits leave its prefix.
TableResult BuildDecodeTable(const uint16_t* lengths, uint16_t n, uint16_t s, const uint16_t* bases,
                             const uint16_t* extras, DecodeEntry** table, int32_t* lookupBits) {
  *table = nullptr;
  const unsigned endOfBlockLength = n > 256 ? lengths[256] : kMaxCodeBits;

  unsigned count[kMaxCodeBits + 1] = {};
  for (unsigned i = 0; i < n; i++) {
    if (lengths[i] > kMaxCodeBits) {
      *lookupBits = 0;
      return TableResult::BadLengths;
    }
    count[lengths[i]]++;
  }
  if (count[0] == n) {
    *lookupBits = 0;
    return TableResult::Complete;
  }

  int kmin = 1;
  while (count[kmin] == 0) kmin++;
  int kmax = kMaxCodeBits;
  while (count[kmax] == 0) kmax--;
  int rootBits = *lookupBits;
  if (rootBits < kmin) rootBits = kmin;
  if (rootBits > kmax) rootBits = kmax;
  *lookupBits = rootBits;

  // Kraft check; leftover patterns become filler codes of the longest length.
  int filler = 1 << kmin;
  for (int len = kmin; len < kmax; len++, filler <<= 1) {
    filler -= static_cast<int>(count[len]);
    if (filler < 0) return TableResult::BadLengths;
  }
  filler -= static_cast<int>(count[kmax]);
  if (filler < 0) return TableResult::BadLengths;
  count[kmax] += static_cast<unsigned>(filler);

  // Symbols in canonical order.
  unsigned offset[kMaxCodeBits + 2];
  offset[1] = 0;
  for (int len = 1; len < kmax; len++) offset[len + 1] = offset[len] + count[len];
  uint16_t symbols[320];
  for (unsigned i = 0; i < n; i++) {
    if (lengths[i] != 0) symbols[offset[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  const unsigned realCodes = offset[kmax];

  DecodeEntry* level[kMaxCodeBits];  // open levels
  int levelBits[kMaxCodeBits + 1];   // levelBits[h + 1] is the index bits of level h
  unsigned prefix[kMaxCodeBits];     // code prefix that leads to each level
  int* bitsOf = levelBits + 1;       // bitsOf[-1] == 0
  bitsOf[-1] = 0;
  int h = -1;
  int w = 0;          // bits decoded by the levels above the current one
  unsigned code = 0;  // current code, bit-reversed
  unsigned placed = 0;
  DecodeEntry** chainTail = table;
  prefix[0] = 0;

  for (int k = kmin; k <= kmax; k++) {
    for (unsigned remaining = count[k]; remaining > 0; remaining--) {
      while (k > w + bitsOf[h]) {
        w += bitsOf[h];
        h++;
        const int limit = (kmax - w) < rootBits ? (kmax - w) : rootBits;
        int j = k - w;
        unsigned f = 1u << j;
        if (f > remaining + 1) {
          f -= remaining + 1;
          j++;
          for (int len = k + 1; j < limit; len++) {
            f <<= 1;
            if (count[len] >= f) break;
            f -= count[len];
            j++;
          }
        }
        if (static_cast<unsigned>(w) < endOfBlockLength && endOfBlockLength < static_cast<unsigned>(w + j))
          j = static_cast<int>(endOfBlockLength) - w;
        if (w == 0) j = rootBits;
        bitsOf[h] = j;

        DecodeEntry* fresh = AllocateLevel(j);
        if (!fresh) {
          FreeDecodeTable(*table);
          *table = nullptr;
          return TableResult::NoMemory;
        }
        *chainTail = fresh;
        chainTail = &fresh[-1].subTable;
        level[h] = fresh;
        if (h > 0) {
          prefix[h] = code;
          DecodeEntry& link = level[h - 1][(code & ((1u << w) - 1)) >> (w - bitsOf[h - 1])];
          link.tag = static_cast<uint8_t>(kTagLinkBase + j);
          link.bits = static_cast<uint8_t>(bitsOf[h - 1]);
          link.subTable = fresh;
        }
      }

      DecodeEntry slot{};
      slot.bits = static_cast<uint8_t>(k - w);
      if (placed >= realCodes) {
        slot.tag = kTagInvalid;
      } else {
        const unsigned symbol = symbols[placed++];
        if (symbol < s) {
          slot.tag = symbol < 256 ? kTagLiteral : kTagEndOfBlock;
          slot.value = static_cast<uint16_t>(symbol);
        } else {
          if (!bases || !extras) {
            FreeDecodeTable(*table);
            *table = nullptr;
            return TableResult::BadLengths;
          }
          slot.tag = static_cast<uint8_t>(extras[symbol - s] & 0xFF);
          slot.value = bases[symbol - s];
        }
      }

      const unsigned size = 1u << bitsOf[h];
      for (unsigned idx = code >> w; idx < size; idx += 1u << (k - w)) level[h][idx] = slot;

      unsigned bit = 1u << (k - 1);
      while (code & bit) {
        code ^= bit;
        bit >>= 1;
      }
      code ^= bit;

      while ((code & ((1u << w) - 1)) != prefix[h]) {
        h--;
        w -= bitsOf[h];
      }
    }
  }
  return (filler != 0 && kmax != 1) ? TableResult::Incomplete : TableResult::Complete;
}

}  // namespace inflater
