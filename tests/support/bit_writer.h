// Hand-assembled deflate streams: bits are packed least significant first,
// Huffman codes most significant bit first (RFC 1951, 3.1.1).
#pragma once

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

}  // namespace testing_support
