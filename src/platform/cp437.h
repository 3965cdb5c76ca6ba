// Code page 437, the character set of the PC text screen, and its Unicode
// equivalents.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The glyph the adapter shows for a byte, control codes included
// (0x01 is a smiling face, 0x7F a house; 0x00 shows blank).
char32_t Cp437Glyph(uint8_t code);

// Unicode to code page 437 for text: ASCII stays itself; other characters
// map to 0x80-0xFF, or -1 when the page has no such character.
int UnicodeToCp437(char32_t cp);

// Text conversions. Bytes below 0x80 are ASCII both ways; what has no
// equivalent becomes '?' (as does malformed UTF-8, one '?' per bad byte).
std::string Cp437ToUtf8(const std::string& text);
std::string Utf8ToCp437(const std::string& text);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace platform
