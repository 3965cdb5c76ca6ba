#include "support/reference_inflate.h"

#include <algorithm>

#include "inflate/tables.h"

namespace testing_support {

namespace {

constexpr uint16_t kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint16_t kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
constexpr uint16_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
constexpr uint16_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

using inflater::DecodeEntry;

struct Reader {
  const std::vector<uint8_t>& file;
  uint32_t CompressedSize;
  size_t filePos = 0;
  uint8_t InputBuffer[4096] = {};
  int32_t BufferPos = 0;
  int32_t BufferLast = -1;
  uint32_t BytesRead = 0;
  bool InputExhausted = false;
  uint32_t BitBuffer = 0;
  uint32_t BitCount = 0;
  std::vector<uint8_t> out;

  void RefillInput() {
    // Once the data has run out, zero bytes stand in for it (the engine's choice).
    if (CompressedSize + 2u < BytesRead) {
      std::fill(InputBuffer, InputBuffer + 4096, 0);
      BufferLast = 4095;
      InputExhausted = true;
    } else {
      size_t count = std::min<size_t>(4096, file.size() - filePos);
      std::copy(file.begin() + static_cast<long>(filePos), file.begin() + static_cast<long>(filePos + count),
                InputBuffer);
      filePos += count;
      if (count == 0) {
        std::fill(InputBuffer, InputBuffer + 4096, 0);
        count = 4096;
        InputExhausted = true;
      }
      BytesRead += static_cast<uint32_t>(count);
      BufferLast = static_cast<int32_t>(count) - 1;
    }
    BufferPos = 0;
  }
  void EnsureBits(uint32_t n) {
    while (BitCount < n) {
      if (BufferPos > BufferLast) RefillInput();
      BitBuffer |= uint32_t{InputBuffer[BufferPos]} << BitCount;
      BufferPos++;
      BitCount += 8;
    }
  }
  uint32_t Bits(uint32_t n) const { return BitBuffer & ((1u << n) - 1); }
  void ConsumeBits(uint32_t n) {
    BitBuffer >>= n;
    BitCount -= n;
  }
  uint32_t CompressedPosition() const {
    return BytesRead - static_cast<uint32_t>(BufferLast + 1) + static_cast<uint32_t>(BufferPos);
  }

  const DecodeEntry* Walk(const DecodeEntry* t, int32_t bits, int32_t& result) {
    EnsureBits(static_cast<uint32_t>(bits));
    const DecodeEntry* slot = &t[Bits(static_cast<uint32_t>(bits))];
    while (slot->tag > 16) {
      if (slot->tag == 99) {
        result = -3;
        return nullptr;
      }
      ConsumeBits(slot->bits);
      const uint32_t e = slot->tag - 16u;
      EnsureBits(e);
      slot = &slot->subTable[Bits(e)];
    }
    ConsumeBits(slot->bits);
    return slot;
  }

  int32_t Codes(const DecodeEntry* lit, const DecodeEntry* dist, int32_t lb, int32_t db) {
    for (;;) {
      if (InputExhausted) return -2;
      int32_t result = 0;
      const DecodeEntry* slot = Walk(lit, lb, result);
      if (!slot) return result;
      if (slot->tag == 16) {
        out.push_back(static_cast<uint8_t>(slot->value));
        continue;
      }
      if (slot->tag == 15) return 0;
      EnsureBits(slot->tag);
      uint32_t length = slot->value + Bits(slot->tag);
      ConsumeBits(slot->tag);
      if (!dist) return -3;
      slot = Walk(dist, db, result);
      if (!slot) return result;
      EnsureBits(slot->tag);
      const uint32_t distance = slot->value + Bits(slot->tag);
      ConsumeBits(slot->tag);
      while (length--) {
        const size_t from = out.size();
        out.push_back(from >= distance ? out[from - distance] : 0);
      }
    }
  }

  int32_t Stored() {
    ConsumeBits(BitCount & 7);
    EnsureBits(16);
    uint32_t n = Bits(16);
    ConsumeBits(16);
    EnsureBits(16);
    if (n != (~Bits(16) & 0xFFFF)) return -3;
    ConsumeBits(16);
    while (n > 0 && !InputExhausted) {
      n--;
      EnsureBits(8);
      out.push_back(static_cast<uint8_t>(Bits(8)));
      ConsumeBits(8);
    }
    return InputExhausted ? -2 : 0;
  }

  int32_t Build(const uint16_t* lengths, uint16_t n, uint16_t s, const uint16_t* b, const uint16_t* e,
                DecodeEntry** t, int32_t* bits) {
    return inflater::BuildDecodeTable(lengths, n, s, b, e, t, bits);
  }

  int32_t Fixed() {
    uint16_t l[288];
    std::fill(l, l + 144, 8);
    std::fill(l + 144, l + 256, 9);
    std::fill(l + 256, l + 280, 7);
    std::fill(l + 280, l + 288, 8);
    DecodeEntry* lit = nullptr;
    DecodeEntry* dist = nullptr;
    int32_t lb = 7, db = 5;
    int32_t r = Build(l, 288, 257, kLengthBase, kLengthExtra, &lit, &lb);
    if (r != 0) return r;
    std::fill(l, l + 30, 5);
    r = Build(l, 30, 0, kDistanceBase, kDistanceExtra, &dist, &db);
    if (r > 1) {
      inflater::FreeDecodeTable(lit);
      return -3;
    }
    r = Codes(lit, dist, lb, db);
    inflater::FreeDecodeTable(lit);
    inflater::FreeDecodeTable(dist);
    return r;
  }

  int32_t Dynamic() {
    EnsureBits(5);
    const uint32_t nl = 257 + Bits(5);
    ConsumeBits(5);
    EnsureBits(5);
    const uint32_t nd = 1 + Bits(5);
    ConsumeBits(5);
    EnsureBits(4);
    const uint32_t nb = 4 + Bits(4);
    ConsumeBits(4);
    uint16_t l[320] = {};
    for (uint32_t j = 0; j < nb; j++) {
      EnsureBits(3);
      l[kOrder[j]] = static_cast<uint16_t>(Bits(3));
      ConsumeBits(3);
    }
    DecodeEntry* cl = nullptr;
    int32_t cb = 7;
    int32_t r = Build(l, 19, 19, nullptr, nullptr, &cl, &cb);
    if (r != 0 || !cl) {
      if (r == 1) inflater::FreeDecodeTable(cl);
      return -3;
    }
    uint32_t i = 0;
    uint16_t prev = 0;
    while (i < nl + nd) {
      EnsureBits(static_cast<uint32_t>(cb));
      const DecodeEntry& slot = cl[Bits(static_cast<uint32_t>(cb))];
      if (slot.tag == 99) {
        inflater::FreeDecodeTable(cl);
        return -3;
      }
      ConsumeBits(slot.bits);
      uint32_t rep = 0;
      uint16_t v = 0;
      if (slot.value < 16) {
        l[i++] = prev = slot.value;
        continue;
      } else if (slot.value == 16) {
        EnsureBits(2);
        rep = 3 + Bits(2);
        ConsumeBits(2);
        v = prev;
      } else if (slot.value == 17) {
        EnsureBits(3);
        rep = 3 + Bits(3);
        ConsumeBits(3);
      } else {
        EnsureBits(7);
        rep = 11 + Bits(7);
        ConsumeBits(7);
      }
      if (i + rep > nl + nd) {
        inflater::FreeDecodeTable(cl);
        return -3;
      }
      while (rep--) l[i++] = v;
      prev = v;
    }
    inflater::FreeDecodeTable(cl);
    DecodeEntry* lit = nullptr;
    DecodeEntry* dist = nullptr;
    int32_t lb = 9, db = 6;
    r = Build(l, static_cast<uint16_t>(nl), 257, kLengthBase, kLengthExtra, &lit, &lb);
    if (r != 0 || !lit) {
      if (r == 1) inflater::FreeDecodeTable(lit);
      return -3;
    }
    r = Build(l + nl, static_cast<uint16_t>(nd), 0, kDistanceBase, kDistanceExtra, &dist, &db);
    if (r > 1) {
      inflater::FreeDecodeTable(lit);
      return -3;
    }
    r = Codes(lit, dist, lb, db);
    inflater::FreeDecodeTable(lit);
    inflater::FreeDecodeTable(dist);
    return r;
  }
};

}  // namespace

ReferenceResult ReferenceInflate(const std::vector<uint8_t>& file, uint32_t compressedSize) {
  Reader r{file, compressedSize, 0, {}, 0, -1, 0, false, 0, 0, {}};
  ReferenceResult res;
  for (;;) {
    r.EnsureBits(1);
    const uint32_t last = r.Bits(1);
    r.ConsumeBits(1);
    r.EnsureBits(2);
    const uint32_t type = r.Bits(2);
    r.ConsumeBits(2);
    int32_t result = type == 0 ? r.Stored() : type == 1 ? r.Fixed() : type == 2 ? r.Dynamic() : -3;
    if (result != 0) {
      res.result = result;
      break;
    }
    if (last) break;
    res.boundaries.push_back({r.CompressedPosition(), r.BitBuffer, static_cast<uint8_t>(r.BitCount), r.out.size()});
  }
  res.output = std::move(r.out);
  return res;
}

}  // namespace testing_support
