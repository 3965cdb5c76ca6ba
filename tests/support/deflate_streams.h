// Test fixtures: raw deflate streams made by zlib, the block boundaries zlib
// reports for them, sample data, and temporary files.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct DeflateOptions {
  int level = 6;
  int strategy = 0;       // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED
  size_t flushEvery = 0;  // 0: no flushes; else flush after every so many input bytes
  int flushMode = 2;      // Z_SYNC_FLUSH (2) or Z_FULL_FLUSH (3)
  int memLevel = 8;
};

Bytes Deflate(const Bytes& data, const DeflateOptions& options = {});

// A block boundary as zlib sees it: bits consumed and bytes produced.
struct Boundary {
  uint64_t bitPos;
  uint64_t outPos;
};
// Every boundary between two blocks (not the stream's start, not its end).
std::vector<Boundary> ZlibBoundaries(const Bytes& stream);
Bytes ZlibInflate(const Bytes& stream, size_t expectedSize);

// Sample data.
Bytes TextData(size_t size, uint32_t seed = 1);    // word soup, compresses ~3:1
Bytes RandomData(size_t size, uint32_t seed = 1);  // incompressible
Bytes RunsData(size_t size, uint32_t seed = 1);    // long runs of one byte
Bytes MixedData(size_t size, uint32_t seed = 1);   // text, random and runs interleaved

// Members made by zlib at the levels, strategies and flush patterns that
// give every kind of block and of boundary between blocks.
struct StreamCase {
  const char* name;
  Bytes (*data)(size_t, uint32_t);
  size_t size;
  DeflateOptions options;
};
extern const std::vector<StreamCase> kZlibCases;
// Parameterised tests print a case by its name.
inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// A private temporary directory removed with its contents at destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

}  // namespace testing_support
