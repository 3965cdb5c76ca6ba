// Reference deflate decoder for the tests, written to be read rather than to
// be fast, and sharing nothing with the engine's decoder.
//
// Format notes (RFC 1951):
// - Bits are taken least significant first from each byte; Huffman codes
//   are sent most significant bit first, so they are decoded a bit at a time
//   from the code counts per length and the symbols in canonical order.
// - A block starts with a last-block bit and a two-bit type: 0 stored (byte
//   aligned, 16-bit length and its complement), 1 fixed codes, 2 dynamic
//   codes, 3 invalid.
// - A dynamic header gives 257..288 literal/length lengths, 1..32 distance
//   lengths and 4..19 code-length lengths; the code-length code (16 repeats
//   the previous length, 17 and 18 repeat zero) sends both sets as one run.
//   Literal/length symbols 286 and 287 and distances 30 and 31 may have codes
//   but are errors when they occur.
// - Accepted beyond a complete code: an incomplete distance code, an empty
//   distance code (literals only), and a lone 1-bit code; a pattern that is
//   no code is an error when it is met.
//
// Reader state: the stream is read a byte at a time into a 32-bit buffer,
// only when a request needs more bits than the buffer holds, from chunks of
// 4096 bytes. The state at a block boundary therefore depends on how many
// bits each request asks for, not only on the bits used. A code is requested
// in the pieces a multi-level lookup table would be walked in: first the
// table's root width, then, for a longer code, the index width of each
// sub-level it passes. Each code's walk follows from the code counts (see
// SizeLevels); the decoding itself never depends on it.
//
// Exhausted input: once more than compressedSize + 2 bytes have been loaded,
// the next refill serves zero bytes and raises a flag, which is looked at
// before each symbol and at the end of a stored block.
//
// Results: 0 the stream ended with its last block, -2 input exhausted,
// -3 invalid data.
#include "support/reference_inflate.h"

#include <algorithm>
#include <map>

namespace testing_support {

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kExhausted = -2;
constexpr int32_t kInvalid = -3;

constexpr uint32_t kMaxBits = 15;       // longest code deflate can describe
constexpr uint32_t kMaxSymbols = 288;   // literal/length symbols with a code
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kEndOfBlock = 256;

// Preferred root widths of the lookup tables whose walk the reader follows.
constexpr uint32_t kLiteralRoot = 9;
constexpr uint32_t kDistanceRoot = 6;
constexpr uint32_t kCodeLengthRoot = 7;
constexpr uint32_t kFixedLiteralRoot = 7;
constexpr uint32_t kFixedDistanceRoot = 5;

// Symbols 257..285 and distance symbols 0..29.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class CodeSet { kEmpty, kComplete, kIncomplete, kOverSubscribed };

struct Huffman {
  uint16_t count[kMaxBits + 1] = {};  // number of codes of each length
  uint16_t symbol[kMaxSymbols] = {};  // symbols in canonical order
  uint32_t shortest = 0;
  uint32_t longest = 0;
  uint32_t rootBits = 0;
  // Index width of each sub-level, keyed by the bits above it and the code
  // prefix that leads to it: (above << 16) | prefix.
  std::map<uint32_t, uint32_t> subLevels;
};

// Index width of a sub-level opened `above` bits into the code by a code of
// `length` bits; `left` codes of that length are not yet placed, this one
// included. The level is made wider while the codes that follow would fill
// it, up to the root width and no further than the longest code, and it is
// cut so that the end-of-block code ends exactly at its edge.
uint32_t LevelBits(const Huffman& h, const uint32_t (&codes)[kMaxBits + 1], uint32_t length, uint32_t above,
                   uint32_t left, uint32_t endOfBlockLength) {
  const uint32_t limit = std::min(h.longest - above, h.rootBits);
  uint32_t bits = length - above;
  uint32_t patterns = 1u << bits;
  if (patterns > left + 1) {
    patterns -= left + 1;
    bits++;
    for (uint32_t next = length + 1; bits < limit; next++) {
      patterns <<= 1;
      if (codes[next] >= patterns) break;
      patterns -= codes[next];
      bits++;
    }
  }
  if (above < endOfBlockLength && endOfBlockLength < above + bits) bits = endOfBlockLength - above;
  return bits;
}

// Places the codes in canonical order, as a table builder would, and notes
// the width of every sub-level that a real code opens. The patterns that are
// no code count as codes of the longest length placed last; they can only
// lead to levels no real code reaches, which decode as invalid anyway.
void SizeLevels(Huffman& h, uint32_t unused, uint32_t endOfBlockLength) {
  uint32_t codes[kMaxBits + 1] = {};
  std::copy(h.count, h.count + kMaxBits + 1, codes);
  codes[h.longest] += unused;

  struct Level {
    uint32_t above;
    uint32_t bits;
    uint32_t prefix;
  };
  std::vector<Level> open = {{0, h.rootBits, 0}};
  uint32_t code = 0;  // current code, most significant bit first
  for (uint32_t length = 1; length <= h.longest; length++, code <<= 1) {
    for (uint32_t i = 0; i < h.count[length]; i++, code++) {
      while (open.size() > 1 && code >> (length - open.back().above) != open.back().prefix) open.pop_back();
      while (length > open.back().above + open.back().bits) {
        const uint32_t above = open.back().above + open.back().bits;
        const uint32_t bits = LevelBits(h, codes, length, above, codes[length] - i, endOfBlockLength);
        const uint32_t prefix = code >> (length - above);
        open.push_back({above, bits, prefix});
        h.subLevels[above << 16 | prefix] = bits;
      }
    }
  }
}

// A lone 1-bit code counts as complete: its other pattern is an error when met.
CodeSet BuildHuffman(Huffman& h, const uint16_t* lengths, uint32_t n, uint32_t preferredRoot) {
  for (uint32_t s = 0; s < n; s++) h.count[lengths[s]]++;
  h.count[0] = 0;
  for (uint32_t length = 1; length <= kMaxBits; length++) {
    if (h.count[length] == 0) continue;
    if (h.shortest == 0) h.shortest = length;
    h.longest = length;
  }
  if (h.longest == 0) return CodeSet::kEmpty;

  int32_t unused = 1;
  for (uint32_t length = 1; length <= h.longest; length++) {
    unused = 2 * unused - h.count[length];
    if (unused < 0) return CodeSet::kOverSubscribed;
  }

  uint32_t offset[kMaxBits + 2] = {};
  for (uint32_t length = 1; length <= kMaxBits; length++) offset[length + 1] = offset[length] + h.count[length];
  for (uint32_t s = 0; s < n; s++)
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);

  h.rootBits = std::clamp(preferredRoot, h.shortest, h.longest);
  // Only a literal/length set has an end-of-block code; 16 is past any code.
  const uint32_t endOfBlockLength = n > kEndOfBlock ? lengths[kEndOfBlock] : 16;
  SizeLevels(h, static_cast<uint32_t>(unused), endOfBlockLength);
  return unused > 0 && h.longest > 1 ? CodeSet::kIncomplete : CodeSet::kComplete;
}

struct Reader {
  const std::vector<uint8_t>& file;
  uint32_t compressedSize;
  size_t filePos = 0;
  uint8_t chunk[kChunk] = {};
  int32_t chunkPos = 0;
  int32_t chunkLast = -1;
  uint32_t bytesRead = 0;
  bool exhausted = false;
  uint32_t bitBuffer = 0;
  uint32_t bitCount = 0;
  std::vector<uint8_t> out;

  Reader(const std::vector<uint8_t>& f, uint32_t size) : file(f), compressedSize(size) {}

  // A whole chunk is loaded even past the member's end (look-ahead); zero
  // bytes stand in once the data is used up or the file ends.
  void Refill() {
    if (compressedSize + 2u < bytesRead) {
      std::fill(chunk, chunk + kChunk, 0);
      chunkLast = kChunk - 1;
      exhausted = true;
    } else {
      size_t count = std::min<size_t>(kChunk, file.size() - filePos);
      std::copy(file.begin() + static_cast<long>(filePos), file.begin() + static_cast<long>(filePos + count), chunk);
      filePos += count;
      if (count == 0) {
        std::fill(chunk, chunk + kChunk, 0);
        count = kChunk;
        exhausted = true;
      }
      bytesRead += static_cast<uint32_t>(count);
      chunkLast = static_cast<int32_t>(count) - 1;
    }
    chunkPos = 0;
  }
  void Need(uint32_t n) {
    while (bitCount < n) {
      if (chunkPos > chunkLast) Refill();
      bitBuffer |= uint32_t{chunk[chunkPos++]} << bitCount;
      bitCount += 8;
    }
  }
  uint32_t Peek(uint32_t n) const { return bitBuffer & ((1u << n) - 1); }
  void Drop(uint32_t n) {
    bitBuffer >>= n;
    bitCount -= n;
  }
  uint32_t Take(uint32_t n) {
    Need(n);
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  uint32_t CompressedPosition() const {
    return bytesRead - static_cast<uint32_t>(chunkLast + 1) + static_cast<uint32_t>(chunkPos);
  }

  // One symbol, or -1 for a pattern that is no code. Bits are requested a
  // level at a time: the root width first, then each sub-level's width once
  // the code has run past the levels requested so far.
  int32_t Decode(const Huffman& h) {
    uint32_t requested = h.rootBits;
    Need(requested);
    uint32_t code = 0;   // bits read so far, first bit most significant
    uint32_t first = 0;  // first code of the current length
    uint32_t index = 0;  // canonical index of that first code
    for (uint32_t length = 1; length <= h.longest; length++) {
      if (length > requested) {
        const auto level = h.subLevels.find((length - 1) << 16 | code);
        if (level == h.subLevels.end()) return -1;
        Need(level->second);
        requested += level->second;
      }
      code = code << 1 | Peek(1);
      Drop(1);
      if (code - first < h.count[length]) return h.symbol[index + code - first];
      index += h.count[length];
      first = (first + h.count[length]) << 1;
    }
    return -1;
  }

  int32_t Codes(const Huffman& literals, const Huffman* distances) {
    for (;;) {
      if (exhausted) return kExhausted;
      int32_t symbol = Decode(literals);
      if (symbol < 0) return kInvalid;
      if (symbol < 256) {
        out.push_back(static_cast<uint8_t>(symbol));
        continue;
      }
      if (symbol == 256) return kOk;
      symbol -= 257;
      if (symbol >= 29) return kInvalid;
      size_t length = kLengthBase[symbol] + Take(kLengthExtra[symbol]);
      if (!distances) return kInvalid;
      symbol = Decode(*distances);
      if (symbol < 0 || symbol >= 30) return kInvalid;
      const size_t distance = kDistanceBase[symbol] + Take(kDistanceExtra[symbol]);
      // Nothing lies before the start of the output.
      if (distance > out.size()) return kInvalid;
      while (length--) out.push_back(out[out.size() - distance]);
    }
  }

  int32_t Stored() {
    Drop(bitCount & 7);
    uint32_t n = Take(16);
    Need(16);
    if (n != (~Peek(16) & 0xFFFF)) return kInvalid;
    Drop(16);
    while (n > 0 && !exhausted) {
      n--;
      out.push_back(static_cast<uint8_t>(Take(8)));
    }
    return exhausted ? kExhausted : kOk;
  }

  int32_t Fixed() {
    uint16_t lengths[kMaxSymbols];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    Huffman literals;
    BuildHuffman(literals, lengths, kMaxSymbols, kFixedLiteralRoot);
    std::fill(lengths, lengths + 30, 5);
    Huffman distances;
    BuildHuffman(distances, lengths, 30, kFixedDistanceRoot);
    return Codes(literals, &distances);
  }

  int32_t Dynamic() {
    const uint32_t nl = 257 + Take(5);
    const uint32_t nd = 1 + Take(5);
    const uint32_t nb = 4 + Take(4);
    uint16_t lengths[288 + 32] = {};
    for (uint32_t j = 0; j < nb; j++) lengths[kCodeLengthOrder[j]] = static_cast<uint16_t>(Take(3));
    Huffman codeLengths;
    if (BuildHuffman(codeLengths, lengths, 19, kCodeLengthRoot) != CodeSet::kComplete) return kInvalid;

    uint32_t i = 0;
    uint16_t previous = 0;
    while (i < nl + nd) {
      const int32_t symbol = Decode(codeLengths);
      if (symbol < 0) return kInvalid;
      if (symbol < 16) {
        lengths[i++] = previous = static_cast<uint16_t>(symbol);
        continue;
      }
      uint32_t repeat = 0;
      uint16_t value = 0;
      if (symbol == 16) {
        repeat = 3 + Take(2);
        value = previous;
      } else if (symbol == 17) {
        repeat = 3 + Take(3);
      } else {
        repeat = 11 + Take(7);
      }
      if (i + repeat > nl + nd) return kInvalid;
      std::fill(lengths + i, lengths + i + repeat, value);
      i += repeat;
      previous = value;
    }

    Huffman literals;
    if (BuildHuffman(literals, lengths, nl, kLiteralRoot) != CodeSet::kComplete) return kInvalid;
    Huffman distances;
    const CodeSet d = BuildHuffman(distances, lengths + nl, nd, kDistanceRoot);
    if (d == CodeSet::kOverSubscribed) return kInvalid;
    return Codes(literals, d == CodeSet::kEmpty ? nullptr : &distances);
  }
};

}  // namespace

ReferenceResult ReferenceInflate(const std::vector<uint8_t>& file, uint32_t compressedSize) {
  Reader r(file, compressedSize);
  ReferenceResult res;
  for (;;) {
    const uint32_t last = r.Take(1);
    const uint32_t type = r.Take(2);
    const int32_t result = type == 0 ? r.Stored() : type == 1 ? r.Fixed() : type == 2 ? r.Dynamic() : kInvalid;
    if (result != kOk) {
      res.result = result;
      break;
    }
    if (last) break;
    res.boundaries.push_back({r.CompressedPosition(), r.bitBuffer, static_cast<uint8_t>(r.bitCount), r.out.size()});
  }
  res.output = std::move(r.out);
  return res;
}

}  // namespace testing_support
