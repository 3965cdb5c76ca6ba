// Decodes one member of a ZIP archive the way a whole-buffer decoder is used
// at its best: the compressed bytes read into memory, one output buffer of
// the member's size, one call to libdeflate. The peer of `omztool scan` in
// whole_process.py.
//
//   build-bench/bench/libdeflate_member ARCHIVE MEMBER
#include <libdeflate.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "archive/archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: libdeflate_member ARCHIVE MEMBER\n");
    return 2;
  }
  archive::ArchiveReader reader;
  if (archive::OpenArchive(reader, argv[1]) != 0) return 1;
  for (const archive::ArchiveEntry& m : reader.members) {
    if (m.name != argv[2]) continue;
    std::vector<uint8_t> in(m.compressedSize);
    if (platform::TryReadAt(reader.ArchiveFile, m.dataOffset, in.data(), in.size()) != static_cast<long>(in.size()))
      return 1;
    std::unique_ptr<uint8_t[]> out(new uint8_t[m.uncompressedSize]);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    const auto r = libdeflate_deflate_decompress(d, in.data(), in.size(), out.get(), m.uncompressedSize, &got);
    libdeflate_free_decompressor(d);
    std::printf("%zu\n", got);
    return r == LIBDEFLATE_SUCCESS && got == m.uncompressedSize ? 0 : 1;
  }
  return 1;
}
