// Little-endian writers for the byte layouts the tests build by hand.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace testing_support {

// Writes the low byte first and drops bits above 16: 0x1234 becomes 34 12.
inline void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// 0x12345678 becomes 78 56 34 12.
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// The low 32 bits go first.
inline void Put64(std::vector<uint8_t>& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
// Appends the raw bytes with no length or terminator.
inline void PutBytes(std::vector<uint8_t>& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void PutBytes(std::vector<uint8_t>& b, const std::vector<uint8_t>& s) { b.insert(b.end(), s.begin(), s.end()); }

}  // namespace testing_support
