// Whole reads against the member's CRC-32, on any member data. The input is
// a byte of choices and the data; the archive around it declares the size
// and CRC-32 of the fixture's member, or of what zlib decodes the data to.
// A whole read that succeeds gives bytes of the declared size and CRC-32
// (computed here with zlib's); where zlib decodes the data to exactly
// those, the reader gives the same bytes. Reads in one piece or many, and
// stored members, alike.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "reader/reader.h"
#include "support/little_endian.h"

namespace {

constexpr size_t kMaxOutput = 1 << 20;

// What zlib decodes the data to, when it ends cleanly within kMaxOutput.
bool ZlibDecode(const uint8_t* data, size_t size, fuzz::Bytes& out) {
  out.assign(kMaxOutput + 1, 0);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END && out.size() <= kMaxOutput;
}

// A one-member archive: a local header with these sizes and CRC-32, then
// the data.
fuzz::Bytes Archive(uint16_t method, uint32_t crc, uint32_t size, const uint8_t* data, size_t n) {
  using namespace testing_support;
  fuzz::Bytes z;
  Put32(z, 0x04034b50);
  Put16(z, 20);
  Put16(z, 0);
  Put16(z, method);
  Put32(z, 0);
  Put32(z, crc);
  Put32(z, static_cast<uint32_t>(n));
  Put32(z, size);
  Put16(z, 1);
  Put16(z, 0);
  z.push_back('m');
  z.insert(z.end(), data, data + n);
  return z;
}

uint32_t Crc(const fuzz::Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const std::string path = fuzz::Folder() + "/crc.zip";
  if (size < 1 || size > (1 << 20)) return 0;
  const uint8_t choice = input[0];
  const uint8_t* data = input + 1;
  const size_t n = size - 1;
  const bool stored = choice & 1;
  // Declared: the fixture member's, or what the data decodes (or is) to.
  fuzz::Bytes decoded;
  const bool clean = stored ? (decoded.assign(data, data + n), true) : ZlibDecode(data, n, decoded);
  const fuzz::Bytes& fixture = fuzz::GetFixture().content;
  const bool ownTruth = (choice & 2) && clean;
  const fuzz::Bytes& declared = ownTruth ? decoded : fixture;
  const fuzz::Bytes zip = Archive(stored ? 0 : 8, Crc(declared), static_cast<uint32_t>(declared.size()), data, n);
  fuzz::WriteInput(path, zip.data(), zip.size());

  archive::ArchiveReader a;
  if (archive::OpenZip(a, path)) std::abort();
  reader::Reader r;
  if (reader::OpenMember(r, a, "m", {})) return 0;  // a stored member whose sizes differ
  // One read, or pieces in order of a size the input chooses.
  const size_t piece = choice & 4 ? declared.size() + 1 : 1 + (choice >> 3) * 977;
  fuzz::Bytes got(declared.size());
  bool failed = false;
  for (size_t at = 0; at < got.size() && !failed;) {
    size_t n1 = 0;
    const size_t want = std::min(piece, got.size() - at);
    failed = static_cast<bool>(reader::Read(r, at, std::span<uint8_t>(got).subspan(at, want), n1));
    if (!failed && n1 != want) std::abort();  // short only at the end
    at += n1;
  }
  if (!failed && Crc(got) != Crc(declared)) std::abort();
  const bool zlibAgrees = clean && decoded.size() == declared.size() && Crc(decoded) == Crc(declared);
  if (zlibAgrees && (failed || got != decoded)) std::abort();
  return 0;
}
