// The block decoder's results on hand-assembled streams.
#include <gtest/gtest.h>

#include "support/bit_writer.h"
#include "support/engine_run.h"

using namespace testing_support;

namespace {

// A dynamic block header: the code-length code gives every length symbol
// 0..18 used below a code; lengths are then written with it.
struct Dynamic {
  std::vector<uint16_t> literal;   // nl lengths
  std::vector<uint16_t> distance;  // nd lengths
  // Code-length symbols to write instead of plain lengths (symbol, extra bits value).
  std::vector<std::pair<uint16_t, uint32_t>> rawLengths;
  std::vector<uint16_t> codeLengthLengths;  // 19, in symbol order; default: a complete set
};

void PutDynamicHeader(BitWriter& w, const Dynamic& d, bool last) {
  w.Put(last, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(d.literal.size() - 257), 5);
  w.Put(static_cast<uint32_t>(d.distance.size() - 1), 5);
  w.Put(19 - 4, 4);
  std::vector<uint16_t> cl = d.codeLengthLengths;
  if (cl.empty()) {  // a complete set: 13 four-bit and 6 five-bit codes
    cl.assign(19, 4);
    for (int i = 13; i < 19; i++) cl[static_cast<size_t>(i)] = 5;
  }
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t o : order) w.Put(cl[o], 3);
  const auto clCodes = CanonicalCodes(cl);
  if (!d.rawLengths.empty()) {
    static const uint32_t extraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (auto [sym, extra] : d.rawLengths) {
      w.PutCode(clCodes[sym], cl[sym]);
      w.Put(extra, extraBits[sym]);
    }
    return;
  }
  for (uint16_t l : d.literal) w.PutCode(clCodes[l], cl[l]);
  for (uint16_t l : d.distance) w.PutCode(clCodes[l], cl[l]);
}

// A literal/length set of nl symbols: literals 'a'..'d', end of block, and
// the given extra symbols, all of one length where it makes a complete set.
std::vector<uint16_t> EightSymbols(size_t nl, std::vector<uint16_t> extra) {
  std::vector<uint16_t> l(nl, 0);
  for (uint16_t s : {uint16_t{'a'}, uint16_t{'b'}, uint16_t{'c'}, uint16_t{'d'}, uint16_t{256}}) l[s] = 3;
  for (uint16_t s : extra) l[s] = 3;
  return l;
}

struct BlockCase {
  const char* name;
  Bytes stream;
  int32_t result;
  const char* output;  // expected output when result is 0
};

Bytes Stored(uint32_t len, uint32_t nlen, const char* payload) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(0, 2);
  w.AlignToByte();
  w.Put(len, 16);
  w.Put(nlen, 16);
  for (const char* p = payload; *p; p++) w.Put(static_cast<uint8_t>(*p), 8);
  return w.bytes;
}

// Dynamic block with 8 three-bit literal/length codes ('a'..'d', 256, and
// the symbols in `extra`) and two one-bit distance codes (0 and `dist1`, or
// none), then the given symbols.
Bytes DynamicBlock(size_t nl, std::vector<uint16_t> extra, size_t nd, int dist1,
                   std::vector<std::pair<uint16_t, int>> symbols) {
  Dynamic d;
  d.literal = EightSymbols(nl, extra);
  d.distance.assign(nd, 0);
  if (dist1 >= 0) {
    d.distance[0] = 1;
    d.distance[static_cast<size_t>(dist1)] = 1;
  }
  BitWriter w;
  PutDynamicHeader(w, d, true);
  const auto lit = CanonicalCodes(d.literal);
  const auto dist = CanonicalCodes(d.distance);
  for (auto [sym, distSym] : symbols) {
    w.PutCode(lit[sym], d.literal[sym]);
    if (sym > 256 && distSym >= 0 && dist1 >= 0) w.PutCode(dist[static_cast<size_t>(distSym)], 1);
  }
  w.PutCode(lit[256], 3);
  return w.bytes;
}

std::vector<BlockCase> Cases() {
  std::vector<BlockCase> cases;
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(3, 2);
    cases.push_back({"block_type_3", w.bytes, -3, nullptr});
  }
  cases.push_back({"stored", Stored(3, 0xFFFC, "abc"), 0, "abc"});
  cases.push_back({"stored_empty", Stored(0, 0xFFFF, ""), 0, ""});
  cases.push_back({"stored_bad_length", Stored(3, 0xFFFD, "abc"), -3, nullptr});
  // 'a', then length 3 (symbol 257) at distance 1: "aaaa".
  cases.push_back({"dynamic", DynamicBlock(260, {257, 258, 259}, 2, 1, {{'a', -1}, {257, 0}}), 0, "aaaa"});
  // nl = 288 decodes while 286/287 do not occur; decoding one of them fails.
  cases.push_back({"literals_288", DynamicBlock(288, {257, 286, 287}, 2, 1, {{'b', -1}, {'c', -1}}), 0, "bc"});
  cases.push_back({"symbol_286", DynamicBlock(288, {257, 286, 287}, 2, 1, {{'b', -1}, {286, 0}}), -3, nullptr});
  cases.push_back({"symbol_287", DynamicBlock(288, {257, 286, 287}, 2, 1, {{287, 0}}), -3, nullptr});
  cases.push_back({"distance_30", DynamicBlock(260, {257, 258, 259}, 32, 30, {{'a', -1}, {257, 30}}), -3, nullptr});
  cases.push_back({"distance_31", DynamicBlock(260, {257, 258, 259}, 32, 31, {{'a', -1}, {257, 31}}), -3, nullptr});
  // Distance lengths all zero: literals decode, the first length fails.
  cases.push_back({"no_distances_literals", DynamicBlock(260, {257, 258, 259}, 1, -1, {{'d', -1}}), 0, "d"});
  cases.push_back(
      {"no_distances_length", DynamicBlock(260, {257, 258, 259}, 1, -1, {{'d', -1}, {257, -1}}), -3, nullptr});
  // Over-subscribed and incomplete literal/length sets.
  {
    Dynamic d;
    d.literal = EightSymbols(260, {257, 258, 259});
    d.literal['e'] = 3;
    d.distance = {1, 1};
    BitWriter w;
    PutDynamicHeader(w, d, true);
    cases.push_back({"over_subscribed_literals", w.bytes, -3, nullptr});
    d.literal['e'] = 0;
    d.literal[259] = 0;
    BitWriter w2;
    PutDynamicHeader(w2, d, true);
    cases.push_back({"incomplete_literals", w2.bytes, -3, nullptr});
  }
  // Code-length code over-subscribed.
  {
    Dynamic d;
    d.literal = EightSymbols(257, {});
    d.distance = {1};
    d.codeLengthLengths.assign(19, 1);
    BitWriter w;
    PutDynamicHeader(w, d, true);
    cases.push_back({"over_subscribed_code_lengths", w.bytes, -3, nullptr});
  }
  // A repeat that runs past the declared lengths (257 + 1 = 258 lengths).
  {
    Dynamic d;
    d.literal = EightSymbols(257, {});
    d.distance = {0};
    d.rawLengths = {{18, 127}, {18, 127}, {18, 0}};  // 138 + 138 + 11 > 258
    BitWriter w;
    PutDynamicHeader(w, d, true);
    cases.push_back({"repeat_past_lengths", w.bytes, -3, nullptr});
  }
  // Code-length symbol 16 before any length repeats zeros: 254 zeros, then
  // 1-bit codes for literal 254 and end of block, and no distance code.
  {
    Dynamic d;
    d.literal.assign(257, 0);
    d.distance = {0};
    d.rawLengths = {{16, 0}, {17, 7}, {18, 127}, {18, 92}, {1, 0}, {0, 0}, {1, 0}, {0, 0}};
    BitWriter w;
    PutDynamicHeader(w, d, true);
    w.PutCode(0, 1);  // literal 254
    w.PutCode(1, 1);  // end of block
    cases.push_back({"repeat_before_first_length", w.bytes, 0, "\xFE"});
  }
  return cases;
}

TEST(BlockDecoder, HandMadeStreams) {
  for (const BlockCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Decoded d = EngineDecode(c.stream, 64);
    EXPECT_EQ(inflater::Code(d.result), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::string(d.output.begin(), d.output.end()), std::string(c.output));
    }
  }
}

// A match reaches back to the member's first byte at most, whichever loop
// decodes it: the exact one (the stream's last bytes), the fast one (more
// input to come), or the careful one at the window's end. Further back is
// invalid data, as it is for zlib.
TEST(BlockDecoder, NoMatchReachesBeforeTheMembersStart) {
  struct Case {
    const char* name;
    size_t before;      // bytes of a stored block first
    uint32_t distance;  // of a match right after them
    size_t after;       // literals after the match
    bool valid;
  };
  const Case cases[] = {
      {"exact loop, to the first byte", 2, 2, 0, true},
      {"exact loop, one before it", 2, 3, 0, false},
      {"fast loop, to the first byte", 2, 2, 300, true},
      {"fast loop, one before it", 2, 3, 300, false},
      {"fast loop, a window back from the start", 0, 32768, 300, false},
      {"careful loop at the window's end, to the first byte", 32764, 32764, 300, true},
      {"careful loop at the window's end, one before it", 32764, 32765, 300, false},
      {"a whole window back from its end", 32768, 32768, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    Bytes expected;
    for (size_t i = 0; i < c.before; i++) expected.push_back(static_cast<uint8_t>('a' + i % 7));
    if (c.before > 0) PutStoredBytes(w, false, expected);
    PutFixedHeader(w, true);
    if (c.before == 0) {
      PutFixedLiteral(w, 'a');
      expected.push_back('a');
    }
    PutFixedMatch(w, 3, c.distance);
    for (int k = 0; k < 3 && c.valid; k++) expected.push_back(expected[expected.size() - c.distance]);
    for (size_t i = 0; i < c.after; i++) {
      PutFixedLiteral(w, static_cast<uint8_t>('0' + i % 10));
      expected.push_back(static_cast<uint8_t>('0' + i % 10));
    }
    PutFixedEnd(w);
    const Decoded d = EngineDecode(w.bytes, 70000);
    if (c.valid) {
      ASSERT_EQ(d.result, inflater::Result::Done);
      EXPECT_EQ(d.output, expected);
    } else {
      EXPECT_EQ(d.result, inflater::Result::InvalidData);
    }
  }
}

TEST(BlockDecoder, SingleOneBitCodeLengthCodeRejectsItsUnusedPattern) {
  // Only code-length symbol 0 has a code (1 bit, "0"); the pattern "1" is
  // reached by the first length read.
  Dynamic d;
  d.literal = EightSymbols(257, {});
  d.distance = {0};
  d.codeLengthLengths.assign(19, 0);
  d.codeLengthLengths[0] = 1;
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(0, 5);
  w.Put(0, 5);
  w.Put(19 - 4, 4);
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint8_t o : order) w.Put(d.codeLengthLengths[o], 3);
  w.Put(1, 1);
  EXPECT_EQ(EngineDecode(w.bytes, 64).result, inflater::Result::InvalidData);
}

}  // namespace
