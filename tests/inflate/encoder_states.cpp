// encoder_states ARCHIVE...: decodes every deflated member of each archive
// with the engine and with the byte-at-a-time reference decoder and checks
// that they agree: the result, the reader state and output position at every
// block boundary, and the output. The Python tests run it on archives made by
// several encoders, whose block layouts zlib's own streams do not show.
// Prints one line per member; exits 1 where they part.
#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "support/engine_run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: encoder_states ARCHIVE...\n");
    return 2;
  }
  int status = 0;
  for (int a = 1; a < argc; a++) {
    const std::string path = argv[a];
    archive::ArchiveReader reader;
    if (archive::OpenArchive(reader, path) != 0) {
      std::fprintf(stderr, "%s: cannot open\n", path.c_str());
      return 2;
    }
    const testing_support::Bytes bytes = testing_support::ReadFile(path);
    size_t members = 0;
    for (const archive::ArchiveEntry& m : reader.members) {
      if (m.method != archive::kMethodDeflate || m.encrypted) continue;
      members++;
      const auto at = bytes.begin() + static_cast<long>(m.dataOffset);
      const testing_support::Bytes stream(at, at + m.compressedSize);
      // The bytes behind the data, as far as the readers may look ahead.
      const size_t behind = std::min<size_t>(bytes.size() - m.dataOffset - m.compressedSize, 8192);
      const testing_support::Bytes trailer(at + m.compressedSize, at + m.compressedSize + static_cast<long>(behind));
      const std::string why = testing_support::ReferenceDifference(stream, trailer, m.uncompressedSize);
      std::printf("%s: %s: %s\n", path.c_str(), m.name.c_str(), why.empty() ? "same" : why.c_str());
      if (!why.empty()) status = 1;
    }
    if (members == 0) {
      std::fprintf(stderr, "%s: no deflated member\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
