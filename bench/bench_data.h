// Members for the benchmarks: generated data, deflated by zlib (raw
// deflate, as in a ZIP member) straight into a file.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

enum class Kind { Text, Binary, Mixed, Runs };
const char* KindName(Kind k);

struct Member {
  std::string path;  // the raw deflate stream, alone in its file
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

// Streams `size` bytes of generated data of the given kind through zlib at
// `level` into `path`, a megabyte at a time.
Member MakeMember(const std::string& path, Kind kind, uint64_t size, int level = 6);

// A fresh private folder for the benchmark's files.
std::string BenchFolder();

}  // namespace bench
