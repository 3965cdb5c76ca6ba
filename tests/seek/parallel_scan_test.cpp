// The scan on several threads against the serial scan: the same result and
// the same scan file, byte for byte, however the member is split, on
// zlib's streams of every kind and on damaged ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "seek/seek.h"
#include "support/deflate_streams.h"

using namespace testing_support;

namespace {

struct Outcome {
  seek::ScanResult result = seek::ScanResult::Done;
  bool scanFile = false;  // one was left for the caller
  Bytes bytes;
  std::string damage;  // what a size or CRC-32 that differs is said as
};

Outcome Take(seek::Scanner& s, seek::ScanResult result) {
  Outcome o;
  o.result = result;
  o.damage = seek::DataDamaged(result) ? seek::DamageText(s.run, result) : "";
  platform::File& f = s.recorder.scanFile;
  o.scanFile = f.IsOpen() && result != seek::ScanResult::ScanFileError;
  if (o.scanFile) {
    uint64_t size = 0;
    EXPECT_EQ(platform::TrySize(f, size), 0);
    o.bytes.resize(size);
    if (size) platform::ReadExactAt(f, 0, o.bytes.data(), size);
  }
  return o;
}

// How a member is shared out.
struct Split {
  const char* name;
  unsigned threads;
  uint64_t chunkSize;
  uint64_t soloOutput;
};

const Split kSplits[] = {
    // Every chunk decoded on its guess to its end before its window comes.
    {"one_thread_guessing_to_the_end", 1, 577, UINT64_MAX},
    // Windows taken in the middle of chunks, after one window or a few.
    {"one_thread_window_after_one", 1, 30000, 1},
    {"one_thread_window_after_some", 1, 9000, 40000},
    {"two_threads", 2, 1500, 0},
    {"three_threads", 3, 5000, 0},
};

struct Member {
  std::string path;
  uint64_t dataStart = 0;
  uint64_t compressedSize = 0;
  uint64_t declaredSize = 0;
  // The archive's size and CRC-32, when it gives them.
  bool checked = false;
  uint64_t size = 0;
  uint32_t crc = 0;
};

seek::MemberData DataOf(const Member& m, const platform::File& f) {
  return {&f, m.dataStart, m.compressedSize, 8, m.size, m.crc, m.checked};
}

Outcome Serial(const Member& m, const std::string& scanFile) {
  seek::Scanner s;
  platform::File f;
  platform::Open(f, m.path, platform::Access::ReadOnly);
  const seek::ScanResult r = seek::ScanMember(s, {.member = DataOf(m, f),
                                                  .output = seek::CountOnly(m.declaredSize),
                                                  .scanFileName = scanFile});
  return Take(s, r);
}

Outcome Parallel(const Member& m, const std::string& scanFile, const Split& split) {
  seek::Scanner s;
  platform::File f;
  platform::Open(f, m.path, platform::Access::ReadOnly);
  const seek::ScanResult r = seek::ScanMemberParallel(s, {.member = DataOf(m, f),
                                                          .declaredSize = m.declaredSize,
                                                          .scanFileName = scanFile,
                                                          .threads = split.threads,
                                                          .chunkSize = split.chunkSize,
                                                          .soloOutput = split.soloOutput});
  return Take(s, r);
}

// Every split gives what the serial scan gives; returns the serial outcome.
Outcome ExpectSameAsSerial(const Member& m, const TempDir& dir) {
  const Outcome serial = Serial(m, dir.File("serial"));
  for (const Split& split : kSplits) {
    SCOPED_TRACE(split.name);
    const Outcome parallel = Parallel(m, dir.File("parallel"), split);
    EXPECT_EQ(parallel.result, serial.result);
    EXPECT_EQ(parallel.damage, serial.damage);
    EXPECT_EQ(parallel.scanFile, serial.scanFile);
    EXPECT_EQ(parallel.bytes.size(), serial.bytes.size());
    EXPECT_TRUE(parallel.bytes == serial.bytes);
  }
  return serial;
}

// A member behind some bytes of an archive, with more bytes behind it.
Member WriteMember(const TempDir& dir, const Bytes& stream, uint64_t declaredSize) {
  Bytes file(777, 0x5A);
  file.insert(file.end(), stream.begin(), stream.end());
  for (int i = 0; i < 300; i++) file.push_back(static_cast<uint8_t>(i * 37));
  WriteFile(dir.File("member"), file);
  return {dir.File("member"), 777, stream.size(), declaredSize};
}

class ParallelScanStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ParallelScanStreams, GiveTheSerialScanFile) {
  const StreamCase& c = GetParam();
  const Bytes data = c.data(c.size, 11);
  const Bytes stream = Deflate(data, c.options);
  TempDir dir;
  const Outcome serial = ExpectSameAsSerial(WriteMember(dir, stream, data.size()), dir);
  EXPECT_EQ(serial.result, seek::ScanResult::Done);
}

INSTANTIATE_TEST_SUITE_P(Zlib, ParallelScanStreams, ::testing::ValuesIn(kZlibCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Damage, and what the serial scan makes of it.
struct Damage {
  const char* name;
  seek::ScanResult result;
  void (*apply)(Bytes& stream, uint64_t& compressedSize, uint64_t& declaredSize);
};

void FlipBlockType(Bytes& s, uint64_t at) {
  // Block type 3 at the first boundary zlib reports past `at`.
  for (const Boundary& b : ZlibBoundaries(s)) {
    if (b.bitPos < at * 8) continue;
    for (uint64_t bit : {b.bitPos + 1, b.bitPos + 2}) s[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return;
  }
}

const Damage kDamage[] = {
    {"cut_short", seek::ScanResult::InputExhausted,
     [](Bytes& s, uint64_t& size, uint64_t&) { size = s.size() * 3 / 5; }},
    {"file_ends", seek::ScanResult::InputExhausted,
     [](Bytes& s, uint64_t& size, uint64_t&) {
       s.resize(s.size() * 2 / 3);
       size = s.size() + 5000;
     }},
    {"bad_block_type", seek::ScanResult::InvalidData,
     [](Bytes& s, uint64_t&, uint64_t&) { FlipBlockType(s, s.size() / 2); }},
    {"bad_block_type_early", seek::ScanResult::InvalidData,
     [](Bytes& s, uint64_t&, uint64_t&) { FlipBlockType(s, s.size() / 10); }},
    // The output stops past twice the declared size.
    {"declared_too_small", seek::ScanResult::Done, [](Bytes&, uint64_t&, uint64_t& declared) { declared /= 5; }},
    {"declared_empty", seek::ScanResult::Done, [](Bytes&, uint64_t&, uint64_t& declared) { declared = 0; }},
    {"garbage_behind_the_stream", seek::ScanResult::Done,
     [](Bytes& s, uint64_t& size, uint64_t&) {
       std::mt19937 rng(3);
       for (int i = 0; i < 20000; i++) s.push_back(static_cast<uint8_t>(rng()));
       size = s.size();
     }},
};

// The archive's size and CRC-32 against the data: checked as the serial
// scan checks them, a member that decodes past its size failing at the
// same block.
struct Check {
  const char* name;
  seek::ScanResult result;
  int64_t sizeDelta;
  uint32_t crcFlip;
};

const Check kChecks[] = {
    {"right", seek::ScanResult::Done, 0, 0},
    {"crc_differs", seek::ScanResult::CrcMismatch, 0, 0x100},
    {"one_byte_more_data", seek::ScanResult::SizeMismatch, -1, 0},
    {"much_more_data", seek::ScanResult::SizeMismatch, -300000, 0},
    {"less_data", seek::ScanResult::SizeMismatch, 70000, 0},
};

class ParallelScanChecked : public ::testing::TestWithParam<Check> {};

TEST_P(ParallelScanChecked, AsTheSerialScan) {
  const Check& c = GetParam();
  const Bytes data = MixedData(400000, 5);
  TempDir dir;
  Member m = WriteMember(dir, Deflate(data, {6, 0, 9000, Z_SYNC_FLUSH}), data.size());
  m.checked = true;
  m.size = static_cast<uint64_t>(static_cast<int64_t>(data.size()) + c.sizeDelta);
  m.crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))) ^ c.crcFlip;
  EXPECT_EQ(ExpectSameAsSerial(m, dir).result, c.result);
}

INSTANTIATE_TEST_SUITE_P(Archive, ParallelScanChecked, ::testing::ValuesIn(kChecks),
                         [](const auto& c) { return std::string(c.param.name); });

class ParallelScanDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(ParallelScanDamaged, FailsWhereTheSerialScanFails) {
  const Damage& d = GetParam();
  const Bytes data = MixedData(500000, 7);
  Bytes stream = Deflate(data, {6, 0, 20000, Z_SYNC_FLUSH});
  uint64_t size = stream.size(), declared = data.size();
  d.apply(stream, size, declared);
  TempDir dir;
  Member m = WriteMember(dir, stream, declared);
  m.compressedSize = size;
  const Outcome serial = ExpectSameAsSerial(m, dir);
  EXPECT_EQ(serial.result, d.result);
  EXPECT_FALSE(serial.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(Damage, ParallelScanDamaged, ::testing::ValuesIn(kDamage),
                         [](const auto& c) { return std::string(c.param.name); });

// Stored blocks that hold compressed data, whose block headers a guess
// takes for the member's own, between blocks of text.
TEST(ParallelScanGuesses, WrongGuessesAreDecodedAgainFromTheTrueStart) {
  Bytes data;
  for (uint32_t i = 0; i < 6; i++) {
    const Bytes inner = Deflate(TextData(150000, i), {6, 0, 4000, Z_SYNC_FLUSH});
    data.insert(data.end(), inner.begin(), inner.end());
    const Bytes text = TextData(40000, 100 + i);
    data.insert(data.end(), text.begin(), text.end());
  }
  const Bytes stream = Deflate(data, {6, 0, 5000, Z_SYNC_FLUSH});
  TempDir dir;
  const Member m = WriteMember(dir, stream, data.size());
  const Outcome serial = Serial(m, dir.File("serial"));
  ASSERT_EQ(serial.result, seek::ScanResult::Done);
  for (const Split& split : kSplits) {
    SCOPED_TRACE(split.name);
    seek::ParallelScanStats stats;
    seek::Scanner s;
    platform::File f;
    platform::Open(f, m.path, platform::Access::ReadOnly);
    const seek::ScanResult r = seek::ScanMemberParallel(s, {.member = DataOf(m, f),
                                                            .declaredSize = m.declaredSize,
                                                            .scanFileName = dir.File("parallel"),
                                                            .threads = split.threads,
                                                            .chunkSize = split.chunkSize,
                                                            .soloOutput = split.soloOutput,
                                                            .stats = &stats});
    const Outcome parallel = Take(s, r);
    EXPECT_EQ(parallel.result, serial.result);
    EXPECT_TRUE(parallel.bytes == serial.bytes);
    // On one thread what is guessed does not depend on timing; small chunks
    // rarely hold a block of their own.
    if (split.threads > 1 || split.chunkSize < 5000) continue;
    size_t right = 0, wrong = 0;
    for (const seek::ChunkFigures& c : stats.chunks) {
      right += c.guessed && !c.wrongGuess;
      wrong += c.wrongGuess;
    }
    EXPECT_GT(right, 0u);
    EXPECT_GT(wrong, 0u);
  }
}

TEST(ParallelScanFile, NotWrittenWhereTheSerialScanCannotWriteEither) {
  const Bytes data = TextData(300000, 2);
  TempDir dir;
  Member m = WriteMember(dir, Deflate(data, {6, 0, 10000, Z_SYNC_FLUSH}), data.size());
  for (const std::string& name : {dir.File("no/such/folder/scan"), dir.File(std::string(300, 's'))}) {
    seek::Scanner s;
    platform::File f;
    platform::Open(f, m.path, platform::Access::ReadOnly);
    EXPECT_EQ(seek::ScanMemberParallel(
                  s, {.member = DataOf(m, f), .declaredSize = data.size(), .scanFileName = name,
                      .chunkSize = 2000}),
              seek::ScanResult::ScanFileError);
    EXPECT_EQ(s.recorder.error.status, platform::Status::ScanFile);
    EXPECT_FALSE(s.recorder.scanFile.IsOpen());
  }
}

}  // namespace
