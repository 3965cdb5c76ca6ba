// Hand-assembled deflate streams: bits are packed least significant first,
// Huffman codes most significant bit first (RFC 1951, 3.1.1).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testing_support {

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t bitPos = 0;

  void Put(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      if (bitPos % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(1u << (bitPos % 8));
      bitPos++;
    }
  }
  void PutCode(uint32_t code, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) Put((code >> i) & 1, 1);
  }
  void AlignToByte() { bitPos = static_cast<uint32_t>(bytes.size()) * 8; }
};

// Canonical Huffman codes for a set of code lengths.
inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint16_t>& lengths) {
  uint32_t count[17] = {};
  for (uint16_t l : lengths) count[l]++;
  count[0] = 0;
  uint32_t next[17] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= 16; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// Order in which a dynamic header lists the code-length code's lengths.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A stored block of one byte: a stream that starts with it has decoded data
// for its first match to read.
inline void PutStoredBytes(BitWriter& w, bool last, const std::vector<uint8_t>& bytes) {
  w.Put(last, 1);
  w.Put(0, 2);
  w.AlignToByte();
  w.Put(static_cast<uint32_t>(bytes.size()), 16);
  w.Put(~static_cast<uint32_t>(bytes.size()) & 0xFFFF, 16);
  for (uint8_t b : bytes) w.Put(b, 8);
}

inline void PutStoredByte(BitWriter& w, bool last, uint8_t byte) { PutStoredBytes(w, last, {byte}); }

// Fixed-code blocks: the header, a literal, a match of 3 to 10 bytes at
// any distance, the end of the block.
inline void PutFixedHeader(BitWriter& w, bool last) {
  w.Put(last, 1);
  w.Put(1, 2);
}

inline void PutFixedLiteral(BitWriter& w, uint8_t c) {
  if (c < 144)
    w.PutCode(0x30u + c, 8);
  else
    w.PutCode(0x190u + (c - 144u), 9);
}

inline void PutFixedMatch(BitWriter& w, uint32_t length, uint32_t distance) {
  static constexpr uint32_t kBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  w.PutCode(length - 2, 7);  // symbols 257..264: lengths 3..10, no extra bits
  uint32_t symbol = 29;
  while (kBase[symbol] > distance) symbol--;
  w.PutCode(symbol, 5);
  w.Put(distance - kBase[symbol], symbol < 4 ? 0 : symbol / 2 - 1);
}

inline void PutFixedEnd(BitWriter& w) { w.PutCode(0, 7); }

// A dynamic block's header with these literal/length and distance lengths,
// written with a complete code-length code (13 four-bit, 6 five-bit codes).
inline void PutDynamicHeader(BitWriter& w, bool last, const std::vector<uint16_t>& literal,
                             const std::vector<uint16_t>& distance) {
  std::vector<uint16_t> cl(19, 4);
  std::fill(cl.begin() + 13, cl.end(), 5);
  const auto clCodes = CanonicalCodes(cl);
  w.Put(last, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(literal.size() - 257), 5);
  w.Put(static_cast<uint32_t>(distance.size() - 1), 5);
  w.Put(19 - 4, 4);
  for (uint8_t o : kCodeLengthOrder) w.Put(cl[o], 3);
  for (uint16_t l : literal) w.PutCode(clCodes[l], cl[l]);
  for (uint16_t l : distance) w.PutCode(clCodes[l], cl[l]);
}

}  // namespace testing_support
