// Text for people: control characters escaped, everything else as it is.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

// Well-formed UTF-8 passes unchanged; every control byte (C0, DEL, and C1 even when validly
// encoded as two bytes) and every byte of a malformed sequence (cut, overlong, surrogate, stray
// high byte) becomes \x plus two lowercase hex digits.
TEST(Printable, EscapesControlsAndBytesThatAreNoUtf8) {
  const struct {
    // std::string fields keep the embedded NUL case's full eight bytes.
    std::string in, out;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"d\xC3\xA9j\xC3\xA0 vu \xE2\x82\xAC \xF0\x9F\x93\xA6", "d\xC3\xA9j\xC3\xA0 vu \xE2\x82\xAC \xF0\x9F\x93\xA6"},
      {"forged\nomztool: line\r", "forged\\x0aomztool: line\\x0d"},
      {"\x1b[2J\x07tab\there", "\\x1b[2J\\x07tab\\x09here"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7F", "del\\x7f"},
      {"c1 \xC2\x9B" "31m and \xC2\x85", "c1 \\xc2\\x9b31m and \\xc2\\x85"},
      {"8-bit csi \x9B" "31m", "8-bit csi \\x9b31m"},
      {"code page 437: r\x82sum\x82", "code page 437: r\\x82sum\\x82"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Printable(c.in), c.out) << c.out;
}

}  // namespace
