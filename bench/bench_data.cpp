/*
 * Generates deterministic benchmark data of four kinds, writes it as raw deflate streams, and
 * wraps a stream in a one-member ZIP archive. MakeMember fills a reused megabyte buffer with the
 * Fill* generators, runs the CRC-32 over it and streams it through zlib into the file.
 * MakeBlocksMember skips zlib and writes fixed-code blocks bit by bit through Bits. WriteZip
 * copies either stream after a local header and adds a central directory, with ZIP64 records when
 * sizes need them. Each returned Member carries the sizes and CRC that WriteZip puts in its
 * headers.
 */
#include "bench_data.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

namespace bench {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Mixed: return "mixed";
    case Kind::Runs: return "runs";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

namespace {

// Word soup with a Zipf-like vocabulary: compresses about 3:1 like prose.
void FillText(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  // Built once per process with its own fixed seed, so the vocabulary is the same in every run:
  // 4000 words of 2 to 10 letters.
  static std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937 r(42);
    for (int i = 0; i < 4000; i++) {
      std::string s;
      const int len = 2 + static_cast<int>(r() % 9);
      for (int k = 0; k < len; k++) s += static_cast<char>('a' + r() % 26);
      w.push_back(s);
    }
    return w;
  }();
  size_t i = 0;
  while (i < buf.size()) {
    // Skewed choice: small indexes are far more common.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // Cubing a uniform u in [0,1) keeps the index below 4000 and skews it low: u = 0.5 gives 0.125
    // * 4000 = index 500.
    const std::string& w = words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
    for (char c : w) {
      // A word that would cross the buffer's end is cut there.
      if (i == buf.size()) break;
      buf[i++] = static_cast<uint8_t>(c);
    }
    if (i < buf.size()) buf[i++] = (rng() % 12 == 0) ? '\n' : ' ';
  }
}

// Machine-code-like bytes: short repeats among noise, compresses about 1.5:1.
void FillBinary(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  size_t i = 0;
  while (i < buf.size()) {
    // Back-references start only after 64 bytes; a third of later steps copy 4 to 15 bytes from 1
    // to min(i, 4000) back.
    if (i > 64 && rng() % 3 == 0) {
      const size_t dist = 1 + rng() % std::min<size_t>(i, 4000);
      const size_t len = 4 + rng() % 12;
      // Copied byte by byte, so a distance shorter than the length repeats itself, and distance 1
      // makes a run.
      for (size_t k = 0; k < len && i < buf.size(); k++, i++) buf[i] = buf[i - dist];
    } else {
      // One literal in seven is a full random byte, the rest fall in 0 to 15.
      buf[i++] = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : rng() % 16);
    }
  }
}

void FillRuns(std::mt19937_64& rng, std::vector<uint8_t>& buf) {
  size_t i = 0;
  while (i < buf.size()) {
    const uint8_t b = static_cast<uint8_t>(rng());
    // Runs of 1000 to 1000999 bytes; a run cut at the buffer's end does not carry into the next
    // call.
    const size_t len = 1000 + rng() % 1000000;
    for (size_t k = 0; k < len && i < buf.size(); k++) buf[i++] = b;
  }
}

}  // namespace

Member MakeMember(const std::string& path, Kind kind, uint64_t size, int level) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  z_stream z{};
  // Window bits of -15 give a raw deflate stream with no zlib header or trailer.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Fixed seed: the same kind, size and level always produce the same member.
  std::mt19937_64 rng(7);
  std::vector<uint8_t> in(1 << 20), out(1 << 21);
  uint64_t done = 0;
  uint32_t piece = 0;
  uLong crc = crc32(0, nullptr, 0);
  while (done < size) {
    // Shrinking keeps the capacity of 1 MiB, so every piece is a full megabyte except possibly the
    // last.
    in.resize(std::min<uint64_t>(in.capacity(), size - done));
    Kind k = kind;
    // Mixed data cycles text, binary and runs, one megabyte piece each.
    if (kind == Kind::Mixed) k = piece % 3 == 0 ? Kind::Text : piece % 3 == 1 ? Kind::Binary : Kind::Runs;
    if (k == Kind::Text)
      FillText(rng, in);
    else if (k == Kind::Binary)
      FillBinary(rng, in);
    else
      FillRuns(rng, in);
    done += in.size();
    piece++;
    crc = crc32(crc, in.data(), static_cast<uInt>(in.size()));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    // Only the last piece finishes the stream.
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      // The loop repeats while deflate filled the whole output buffer, since more output may be
      // pending.
      std::fwrite(out.data(), 1, out.size() - z.avail_out, f);
    } while (z.avail_out == 0);
  }
  // total_out is read before deflateEnd releases the stream.
  Member m{path, z.total_out, size, static_cast<uint32_t>(crc)};
  deflateEnd(&z);
  std::fclose(f);
  return m;
}

namespace {

// Bits least significant first; Huffman codes most significant bit first.
struct Bits {
  FILE* f;
  uint64_t acc = 0;
  uint32_t n = 0;
  uint64_t bytes = 0;
  // Adds count bits above the n already held and writes out every complete byte, lowest first.
  void Put(uint32_t value, uint32_t count) {
    acc |= uint64_t{value} << n;
    n += count;
    while (n >= 8) {
      std::fputc(static_cast<int>(acc & 0xFF), f);
      acc >>= 8;
      n -= 8;
      bytes++;
    }
  }
  void Code(uint32_t code, uint32_t length) {
    uint32_t reversed = 0;
    // Deflate sends Huffman codes from their top bit, so the code is reversed before Put: code 110
    // of length 3 becomes 011.
    for (uint32_t i = 0; i < length; i++) reversed |= ((code >> i) & 1) << (length - 1 - i);
    Put(reversed, length);
  }
  void Finish() {
    // Pads the last partial byte with zero bits.
    if (n) Put(0, 8 - n);
  }
};

void FixedLiteral(Bits& b, uint32_t literal) {
  // Fixed literal codes: 0 to 143 take 8 bits from 0x30, 144 to 255 take 9 bits from 0x190;
  // literal 200 is 0x190 + 56.
  if (literal < 144)
    b.Code(0x30 + literal, 8);
  else
    b.Code(0x190 + literal - 144, 9);
}

void Put32(FILE* f, uint32_t v) {
  for (int i = 0; i < 4; i++) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}
void Put16(FILE* f, uint32_t v) {
  std::fputc(static_cast<int>(v & 0xFF), f);
  std::fputc(static_cast<int>((v >> 8) & 0xFF), f);
}
void Put64(FILE* f, uint64_t v) {
  Put32(f, static_cast<uint32_t>(v));
  Put32(f, static_cast<uint32_t>(v >> 32));
}

}  // namespace

Member MakeBlocksMember(const std::string& path, uint64_t blocks, uint32_t bytesPerBlock, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::mt19937 rng(seed);
  Bits b{f};
  uLong crc = crc32(0, nullptr, 0);
  // Runs blocks + 1 times: the extra pass is the final, empty block.
  for (uint64_t i = 0; i <= blocks; i++) {
    const bool last = i == blocks;
    b.Put(last ? 1 : 0, 1);
    // Block type 01 means fixed Huffman codes.
    b.Put(1, 2);  // fixed codes
    for (uint32_t k = 0; !last && k < bytesPerBlock; k++) {
      const auto byte = static_cast<uint8_t>(rng() & 0xFF);
      FixedLiteral(b, byte);
      crc = crc32(crc, &byte, 1);
    }
    // End-of-block, symbol 256, is the 7-bit code of all zeros.
    b.Code(0, 7);  // end of block
  }
  b.Finish();
  std::fclose(f);
  return Member{path, b.bytes, blocks * bytesPerBlock, static_cast<uint32_t>(crc)};
}

void WriteZip(const Member& m, const std::string& zipPath, const std::string& name) {
  FILE* out = std::fopen(zipPath.c_str(), "wb");
  FILE* in = std::fopen(m.path.c_str(), "rb");
  if (!out || !in) throw std::runtime_error("cannot write " + zipPath);
  // Sizes of 4 GiB or more go to ZIP64 fields.
  const bool wide = m.compressedSize > 0xFFFFFFFEull || m.uncompressedSize > 0xFFFFFFFEull;
  const uint32_t csize = wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m.compressedSize);
  const uint32_t usize = wide ? 0xFFFFFFFFu : static_cast<uint32_t>(m.uncompressedSize);
  auto header = [&](bool central) {
    Put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) Put16(out, wide ? 45 : 20);
    // Method 8 is deflate; version 45 is the one ZIP64 needs.
    for (uint32_t v : {wide ? 45u : 20u, 0u, 8u, 0u, 0u}) Put16(out, v);  // version, flags, method, time, date
    Put32(out, m.crc);                                                    // 0 when unknown
    Put32(out, csize);
    Put32(out, usize);
    Put16(out, static_cast<uint32_t>(name.size()));
    // The extra field length: a 4-byte header and two 8-byte sizes.
    Put16(out, wide ? 20 : 0);
    if (central) {
      for (int i = 0; i < 3; i++) Put16(out, 0);  // comment, disk, internal attributes
      Put32(out, 0);
      // Zero because the local header opens the file.
      Put32(out, 0);  // the local header's offset
    }
    std::fwrite(name.data(), 1, name.size(), out);
    if (wide) {
      Put16(out, 1);
      Put16(out, 16);
      Put64(out, m.uncompressedSize);
      Put64(out, m.compressedSize);
    }
  };
  header(false);
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;) std::fwrite(buf.data(), 1, n, out);
  const uint64_t centralAt = static_cast<uint64_t>(ftello(out));
  header(true);
  const uint64_t centralEnd = static_cast<uint64_t>(ftello(out));
  if (wide) {
    Put32(out, 0x06064b50);  // ZIP64 end record, then its locator
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, 1);
    Put64(out, 1);
    // Fields of the ZIP64 end record: its size past the first 12 bytes, versions, disks, one entry
    // on this disk and in all, then the central directory's size and offset.
    Put64(out, centralEnd - centralAt);
    Put64(out, centralAt);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    // The locator points at the ZIP64 end record, written right after the central directory.
    Put64(out, centralEnd);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, 1u, 1u}) Put16(out, v);
  Put32(out, static_cast<uint32_t>(centralEnd - centralAt));
  Put32(out, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(centralAt));
  Put16(out, 0);
  std::fclose(in);
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + zipPath);
}

std::string BenchFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "seekopt-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place through the string's writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

}  // namespace bench
