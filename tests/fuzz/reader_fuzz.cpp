// The reader library on any archive bytes (with the seeds of the ZIP walk),
// or on any OMZ bytes over the fixture's archive (with the seeds of the OMZ
// reader). Without an OMZ file, what a read gives is what zlib decodes;
// with one, a read gives an error or bytes, and never stops the program.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "reader/reader.h"

namespace {

// Reads a few ranges of every member (the first ones of a big list).
void ReadAround(reader::Reader& r, const fuzz::Bytes* truth, uint32_t seed) {
  const uint64_t size = r.member.uncompressedSize;
  uint8_t buf[70000];
  for (int i = 0; i < 4; i++) {
    seed = seed * 1103515245u + 12345u;
    const uint64_t offset = size ? seed % (size + 100) : seed % 100;
    const size_t length = (seed >> 8) % sizeof buf;
    size_t got = 0;
    const reader::Error err = reader::Read(r, offset, std::span<uint8_t>(buf, length), got);
    if (err && got != 0) std::abort();  // a failed read gives no bytes
    if (err || !truth) continue;
    const size_t want = offset >= truth->size() ? 0 : std::min<size_t>(length, truth->size() - offset);
    if (got != want || !std::equal(buf, buf + got, truth->begin() + static_cast<long>(std::min<uint64_t>(offset, truth->size()))))
      std::abort();
  }
}

// The member decoded by zlib, when it decodes cleanly to its declared size.
bool ZlibTruth(const archive::ArchiveReader& a, const archive::ArchiveEntry& m, fuzz::Bytes& out) {
  if (m.method != 8 || m.encrypted || m.uncompressedSize > (8u << 20) || m.compressedSize > (8u << 20)) return false;
  fuzz::Bytes in(m.compressedSize);
  archive::ArchiveEntry located = m;
  if (archive::Locate(a, located)) return false;
  if (platform::TryReadAt(a.ArchiveFile, located.dataOffset, in.data(), in.size()) != static_cast<long>(in.size()))
    return false;
  out.assign(m.uncompressedSize, 0);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == out.size();
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string archivePath = fuzz::Folder() + "/reader.zip";
  static const std::string omzPath = fuzz::Folder() + "/reader.omz";
  const bool omzInput = size >= 3 && data[0] == 'O' && data[1] == 'M' && data[2] == 'Z';

  archive::ArchiveReader a;
  std::vector<reader::OmzFile> omz;
  if (omzInput) {
    fuzz::WriteInput(omzPath, data, size);
    if (archive::OpenZip(a, fuzz::GetFixture().archivePath)) std::abort();
    omz.emplace_back();
    if (seek::OpenOmzFile(omz.back(), omzPath)) return 0;
  } else {
    fuzz::WriteInput(archivePath, data, size);
    if (archive::OpenZip(a, archivePath)) return 0;
  }
  const size_t members = std::min<size_t>(a.members.size(), 8);
  for (size_t i = 0; i < members; i++) {
    const archive::ArchiveEntry& m = a.members[i];
    reader::Reader r;
    reader::PointList points;
    if (reader::IndexSeekPoints(omz, m, points) || reader::OpenEntry(r, a, m, omz, std::move(points))) continue;
    fuzz::Bytes truth;
    const bool known = !omzInput && ZlibTruth(a, m, truth);
    ReadAround(r, known ? &truth : nullptr, static_cast<uint32_t>(size * 31 + i));
  }
  return 0;
}
