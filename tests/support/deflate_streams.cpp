/*
 * Makes raw deflate streams with zlib, which has no zlib header or trailer, and gives tests zlib's
 * own view of them: where each block boundary falls, and the decoded bytes. It also builds seeded
 * sample data whose kind sets which block types zlib picks. kZlibCases pairs a data maker, a size
 * and DeflateOptions, and a test is expected to run Deflate on them before comparing with
 * ZlibBoundaries or ZlibInflate. TempDir, WriteFile and ReadFile put streams on disk for code that
 * reads files.
 */
#include "support/deflate_streams.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testing_support {

Bytes Deflate(const Bytes& data, const DeflateOptions& o) {
  z_stream z{};
  // Window bits of -15 select a raw stream with a 32 KiB window.
  if (deflateInit2(&z, o.level, Z_DEFLATED, -15, o.memLevel, o.strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The buffer is sized once and never refilled, so the whole stream must fit. Each flush gets 8
  // bytes of room for the marker it adds. For example, 200000 bytes flushed every 3000 gives
  // 200000 / 3000 + 1 = 67 flushes, which is 536 extra bytes.
  Bytes out(deflateBound(&z, data.size()) + 64 + (o.flushEvery ? 8 * (data.size() / o.flushEvery + 1) : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  // With no flushes the step is the whole input, so the loop runs once. Empty input gives n = 0
  // and pos == size at once, so a single Z_FINISH writes a valid empty stream.
  const size_t step = o.flushEvery ? o.flushEvery : data.size();
  do {
    const size_t n = std::min(step, data.size() - pos);
    z.next_in = const_cast<Bytef*>(data.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    // Only the last piece gets Z_FINISH, which marks the final block as last. Earlier pieces end
    // with the chosen flush, which closes a block at that point.
    const int flush = pos == data.size() ? Z_FINISH : o.flushMode;
    const int r = deflate(&z, flush);
    if (r != Z_OK && r != Z_STREAM_END) throw std::runtime_error("deflate");
  } while (pos < data.size());
  // total_out counts the bytes deflate wrote into the single buffer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<Boundary> ZlibBoundaries(const Bytes& stream) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  // The sink is rewound on every pass, so the output is thrown away and only counted in total_out.
  Bytes sink(1 << 16);
  std::vector<Boundary> result;
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("inflate");
    // Stopped right after an end-of-block code (not at the stream's start).
    if ((z.data_type & 128) && !(z.data_type & 64) && z.total_in > 0)
      result.push_back({uint64_t{z.total_in} * 8 - (z.data_type & 7), z.total_out});
  }
  inflateEnd(&z);
  return result;
}

Bytes ZlibInflate(const Bytes& stream, size_t expectedSize) {
  // The one spare byte lets output of up to expectedSize + 1 bytes fit, so the returned size shows
  // an overrun. Anything longer stops inflate short of Z_STREAM_END, which throws.
  Bytes out(expectedSize + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes TextData(size_t size, uint32_t seed) {
  static const char* words[] = {"the ",   "seek ", "window ", "block ", "deflate ", "member ",   "archive ",
                                "point ", "of ",   "and ",    "bits, ", "offset ",  "table\n",   "code ",
                                "run ",   "byte ", "length ", "to ",    "a ",       "distance. "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // Words are drawn uniformly, and the last word is cut off once size is reached.
    const char* w = words[rng() % std::size(words)];
    for (const char* c = w; *c && out.size() < size; c++) out.push_back(static_cast<uint8_t>(*c));
  }
  return out;
}

Bytes RandomData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes RunsData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // Each run is 1000 to 200999 copies of one random byte. The last run is cut at size.
    const size_t run = 1000 + rng() % 200000;
    const uint8_t b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < run && out.size() < size; i++) out.push_back(b);
  }
  return out;
}

Bytes MixedData(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  uint32_t part = 0;
  while (out.size() < size) {
    // Pieces are 5000 to 64999 bytes and rotate through text, random and runs. Each piece is
    // seeded from this generator, so the seed alone fixes the whole output.
    const size_t n = std::min<size_t>(size - out.size(), 5000 + rng() % 60000);
    Bytes piece = part % 3 == 0 ? TextData(n, rng()) : part % 3 == 1 ? RandomData(n, rng()) : RunsData(n, rng());
    out.insert(out.end(), piece.begin(), piece.end());
    part++;
  }
  return out;
}

// Options fill in the order level, strategy, flushEvery, flushMode, memLevel. For example, {1,
// Z_FIXED, 3, Z_SYNC_FLUSH} means level 1 with fixed codes and a sync flush every 3 input bytes. A
// strategy of 0 is zlib's default strategy.
const std::vector<StreamCase> kZlibCases = {
    {"text_level1", TextData, 400000, {1}},
    {"text_level6", TextData, 300000, {6}},
    {"text_level9", TextData, 400000, {9}},
    {"binary_level6", RandomData, 200000, {6}},
    {"runs_level9", RunsData, 3000000, {9}},
    {"mixed_level6", MixedData, 600000, {6}},
    {"fixed", TextData, 200000, {6, Z_FIXED}},
    {"huffman_only", MixedData, 200000, {6, Z_HUFFMAN_ONLY}},
    {"rle", MixedData, 300000, {6, Z_RLE}},
    {"stored_level0", MixedData, 200000, {0}},
    {"sync_flush", TextData, 200000, {6, 0, 3000, Z_SYNC_FLUSH}},
    {"full_flush", MixedData, 150000, {9, 0, 10000, Z_FULL_FLUSH}},
    {"tiny_blocks", TextData, 60000, {6, 0, 50, Z_SYNC_FLUSH}},
    {"tiny_fixed_blocks", TextData, 8000, {1, Z_FIXED, 3, Z_SYNC_FLUSH}},
    {"small_memlevel", TextData, 200000, {9, 0, 0, 0, 1}},
};

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "seekopt-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it writes through tmpl.data().
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so it also catches a file that failed to open.
  if (!f) throw std::runtime_error("write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace testing_support
