// parallel_scan_check ARCHIVE...: scans every deflated member of each
// archive serially and on several threads, shared out in small chunks in
// several ways, and checks that the results and scan files are the same.
// The Python tests run it on archives made by several encoders. Prints one
// line per member; exits 1 where they part.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/files.h"
#include "seek/seek.h"
#include "support/deflate_streams.h"

namespace {

using testing_support::Bytes;

Bytes ScanFileBytes(seek::Scanner& s, seek::ScanResult result) {
  Bytes bytes;
  platform::File& f = s.recorder.scanFile;
  if (result == seek::ScanResult::ScanFileError || !f.IsOpen()) return bytes;
  uint64_t size = 0;
  platform::TrySize(f, size);
  bytes.resize(size);
  if (size) platform::ReadExactAt(f, 0, bytes.data(), size);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parallel_scan_check ARCHIVE...\n");
    return 2;
  }
  const testing_support::TempDir dir;
  int status = 0;
  for (int a = 1; a < argc; a++) {
    archive::ArchiveReader reader;
    if (archive::OpenZip(reader, argv[a])) {
      std::fprintf(stderr, "%s: cannot open\n", argv[a]);
      return 2;
    }
    size_t members = 0;
    for (const archive::ArchiveEntry& m : reader.members) {
      if (m.method != archive::kMethodDeflate || m.encrypted) continue;
      members++;
      const seek::MemberData data = archive::DataOf(reader, m);
      seek::Scanner serial;
      const seek::ScanResult expected = seek::ScanMember(
          serial, {.member = data, .output = seek::CountOnly(m.uncompressedSize), .scanFileName = dir.File("serial")});
      const Bytes want = ScanFileBytes(serial, expected);
      // Every member in dozens of chunks, and in chunks of fixed sizes.
      struct Way {
        unsigned threads;
        uint64_t chunkSize;
        uint64_t soloOutput;
      };
      const std::vector<Way> ways = {{1, m.compressedSize / 40 + 1, UINT64_MAX},
                                     {1, 2000, 1},
                                     {2, 3000, 0},
                                     {3, m.compressedSize / 25 + 1, 0}};
      std::string why;
      for (const Way& w : ways) {
        seek::Scanner parallel;
        const seek::ScanResult got = seek::ScanMemberParallel(parallel, {.member = data,
                                                                         .declaredSize = m.uncompressedSize,
                                                                         .scanFileName = dir.File("parallel"),
                                                                         .threads = w.threads,
                                                                         .chunkSize = w.chunkSize,
                                                                         .soloOutput = w.soloOutput});
        if (got != expected || ScanFileBytes(parallel, got) != want) {
          why = "differs on " + std::to_string(w.threads) + " threads in chunks of " + std::to_string(w.chunkSize);
          break;
        }
      }
      std::printf("%s: %s: %s\n", argv[a], m.name.c_str(), why.empty() ? "same" : why.c_str());
      if (!why.empty()) status = 1;
    }
    if (members == 0) {
      std::fprintf(stderr, "%s: no deflated member\n", argv[a]);
      status = 1;
    }
  }
  return status;
}
