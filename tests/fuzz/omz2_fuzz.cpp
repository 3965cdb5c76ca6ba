// The reader through any OMZ 2 bytes, over the fixture's archive: a read
// gives an error or the member's very bytes (every table, seek info and
// check block carries a CRC-32), and nothing stops the program.
#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "reader/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Fixture& fx = fuzz::GetFixture();
  static const std::string path = fuzz::Folder() + "/fuzz2.omz";
  fuzz::WriteInput(path, data, size);
  static archive::ArchiveReader a = [] {
    archive::ArchiveReader r;
    if (archive::OpenZip(r, fuzz::GetFixture().archivePath)) std::abort();
    return r;
  }();
  std::vector<seek::OmzFile> omz(1);
  if (seek::OpenOmzFile(omz[0], path)) return 0;
  reader::Reader r;
  if (reader::OpenMember(r, a, fuzz::kMember, omz)) return 0;
  uint8_t buf[40000];
  uint32_t seed = static_cast<uint32_t>(size);
  for (int i = 0; i < 3; i++) {
    seed = seed * 1103515245u + 12345u;
    const uint64_t offset = seed % fx.content.size();
    const size_t length = (seed >> 8) % sizeof buf;
    size_t got = 0;
    if (reader::Read(r, offset, std::span<uint8_t>(buf, length), got)) {
      if (got != 0) std::abort();
      continue;
    }
    const size_t want = std::min<size_t>(length, fx.content.size() - offset);
    if (got != want || !std::equal(buf, buf + got, fx.content.begin() + static_cast<long>(offset))) std::abort();
  }
  return 0;
}
