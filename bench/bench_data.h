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
  uint32_t crc = 0;  // CRC-32 of the decoded data
};

// Streams `size` bytes of generated data of the given kind through zlib at
// `level` into `path`, a megabyte at a time.
Member MakeMember(const std::string& path, Kind kind, uint64_t size, int level = 6);

// A member of `blocks` fixed-code blocks of `bytesPerBlock` literals each
// (0: blocks that decode to nothing), then an empty final block: a seek
// point at every block boundary.
Member MakeBlocksMember(const std::string& path, uint64_t blocks, uint32_t bytesPerBlock, uint32_t seed = 1);

// A one-member ZIP archive around a member's stream, for omztool (with the
// member's CRC when it is known).
void WriteZip(const Member& m, const std::string& zipPath, const std::string& name);

// A fresh private folder for the benchmark's files.
std::string BenchFolder();

}  // namespace bench
