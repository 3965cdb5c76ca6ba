// Writes the fuzz targets' seeds, from the tests' own streams and archives:
//   fuzz_seeds DIR  ->  DIR/zip, DIR/scan, DIR/parallel_scan, DIR/omz, DIR/resume
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "seek/seek.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using fuzz::Bytes;
using testing_support::ZipLayout;
using testing_support::ZipMember;
using testing_support::ZipSizes;

// The directory is created on every call, so no seed group depends on another having created it.
void Put(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  fuzz::WriteInput((dir / name).string(), bytes.data(), bytes.size());
}

// Returns the first n bytes, with n clamped to the size of b.
Bytes Slice(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

// Each seed is one BuildZip archive built from two short texts, with members and layout varied per
// seed. The seed's name becomes its file name.
void ZipSeeds(const fs::path& dir) {
  const Bytes text = testing_support::TextData(3000, 1), more = testing_support::TextData(2000, 2);
  struct Seed {
    const char* name;
    std::vector<ZipMember> members;
    ZipLayout layout;
  };
  // Each layout changes a single setting from the default: bytes in front of the archive, no
  // central directory, a zip64 end record, or zip64 central entries.
  ZipLayout stub, noCentral, zip64End, central64;
  stub.prefix = {'M', 'Z', ' ', 's', 't', 'u', 'b'};
  noCentral.central = false;
  zip64End.zip64End = true;
  central64.central64 = true;
  const std::vector<Seed> seeds = {
      {"plain", {{"a.txt", text}, {"b.bin", more, 0}}, {}},
      {"descriptors", {{"a", text, 8, {}, ZipSizes::Descriptor}, {"b", more, 0, {}, ZipSizes::DescriptorNoSig}}, {}},
      {"zip64", {{"a", text, 8, {}, ZipSizes::Zip64}, {"b", more, 8, {}, ZipSizes::Zip64Descriptor}}, {}},
      {"wide", {{"a", text, 8, {}, ZipSizes::WideDescriptor}, {"b", more}}, {}},
      {"zip64_end", {{"a", text, 8, {}, ZipSizes::Descriptor}, {"b", more}}, zip64End},
      {"central64", {{"a", text, 8, {}, ZipSizes::Descriptor}, {"b", more}}, central64},
      {"stub", {{"a", text}}, stub},
      {"no_central", {{"a", text, 8, {}, ZipSizes::Descriptor}, {"b", more}}, noCentral},
      {"long_name", {{"a", text}, {std::string(305, 'n'), more}, {"c", text}}, {}},
      {"long_extra", {{"a", text}, {"b", more, 8, {}, ZipSizes::InHeader, Bytes(300, 'x')}, {"c", text}}, {}},
      {"duplicates", {{"same", text}, {"same", more}, {"utf8-\xC3\xA9", text, 8, {}, ZipSizes::InHeader, {}, 0, true}}, {}},
  };
  for (const Seed& s : seeds) Put(dir, s.name, testing_support::BuildZip(s.members, s.layout).bytes);
}

void ScanSeeds(const fs::path& dir) {
  // Each zlib case is cut to at most its own size. Cases that flush under every 1000 bytes get
  // 5000 bytes, and all others get 70000. For example, a case flushing every 500 bytes with size
  // 3000 keeps all 3000.
  for (const testing_support::StreamCase& c : testing_support::kZlibCases) {
    // Past a window or two, but small: a stream of tiny blocks writes a seek
    // info for each.
    const Bytes data = c.data(std::min<size_t>(c.size, c.options.flushEvery && c.options.flushEvery < 1000 ? 5000 : 70000), 11);
    Put(dir, c.name, testing_support::Deflate(data, c.options));
  }
  // Hand-made: stored blocks, and blocks that decode to nothing.
  Bytes stored;
  // Three stored deflate blocks; only the third has the final bit set. Each header byte is
  // followed by LEN 16 and NLEN 0xFFEF (its complement) in little-endian order, then 16 copies of
  // 'a', 'b' or 'c'.
  for (int i = 0; i < 3; i++) {
    stored.push_back(i == 2 ? 1 : 0);
    for (int b : {0x10, 0x00, 0xEF, 0xFF}) stored.push_back(static_cast<uint8_t>(b));
    for (int k = 0; k < 16; k++) stored.push_back(static_cast<uint8_t>('a' + i));
  }
  Put(dir, "stored_blocks", stored);
  Put(dir, "empty_fixed_blocks", {0x02, 0x08, 0x20, 0x80, 0x00, 0x03, 0x00});
}

// The scan's seeds behind a first byte that shares them out in turn in
// every way (and declares a size far larger than theirs).
void ParallelScanSeeds(const fs::path& scanDir, const fs::path& dir) {
  // The first byte is 0xC0 plus the low six bits of way, which steps by 5 and wraps at 64: 0xC0,
  // 0xC5, 0xCA and so on. directory_iterator order is unspecified, so which file gets which byte
  // can vary between runs.
  uint8_t way = 0;
  for (const auto& entry : fs::directory_iterator(scanDir)) {
    Bytes input = testing_support::ReadFile(entry.path().string());
    input.insert(input.begin(), static_cast<uint8_t>(0xC0 | (way & 0x3F)));
    way = static_cast<uint8_t>(way + 5);
    Put(dir, entry.path().filename().string(), input);
  }
}

void OmzSeeds(const fs::path& omzDir, const fs::path& omz2Dir, const fs::path& resumeDir) {
  const fuzz::Fixture& fx = fuzz::GetFixture();
  // Seek points back in a scan file, as the writer takes them.
  Bytes scan;
  // Each point becomes a scan record header followed by its info bytes. Loading that file back
  // gives items whose infos point into it, which is what both OMZ writers read.
  for (const fuzz::FixturePoint& p : fx.points) {
    uint8_t header[seek::scan_record::kSize];
    seek::scan_record::Encode(p.point, header);
    scan.insert(scan.end(), header, header + sizeof header);
    scan.insert(scan.end(), p.info.begin(), p.info.end());
  }
  const std::string scanPath = fuzz::Folder() + "/seeds.scan";
  fuzz::WriteInput(scanPath, scan.data(), scan.size());
  seek::Scanner s;
  platform::Open(s.recorder.scanFile, scanPath, platform::Access::ReadOnly);
  std::vector<seek::SeekPointItem> items;
  seek::LoadSeekPoints(s.recorder, items);

  // Sets each item's mark from its index, then writes a section under the given member name. b.omz
  // is written three times with different marks and names.
  auto write = [&](const std::string& omz, const std::string& name, auto mark) {
    for (size_t i = 0; i < items.size(); i++) items[i].marked = mark(i);
    if (seek::WriteOmzSection(omz, name, s.recorder.scanFile, items)) std::abort();
  };
  const std::string a = fuzz::Folder() + "/a.omz", b = fuzz::Folder() + "/b.omz";
  write(a, fuzz::kMember, [](size_t) { return true; });
  write(b, fuzz::kMember, [](size_t i) { return i % 2 == 0; });
  write(b, "other", [](size_t i) { return i == 1; });
  write(b, fuzz::kMember, [](size_t i) { return i % 3 == 1; });
  const Bytes all = testing_support::ReadFile(a), several = testing_support::ReadFile(b);
  Put(omzDir, "every_point", all);
  Put(omzDir, "three_sections", several);
  // Drops the last 40 bytes, so the final section is incomplete.
  Put(omzDir, "cut_short", Slice(several, several.size() - 40));
  Put(omzDir, "magic_only", {'O', 'M', 'Z'});
  Put(omzDir, "empty_section", {'O', 'M', 'Z', 'x', 0, 0xFF});

  // OMZ 2: every point, and every other point in two sections.
  archive::ArchiveReader zip;
  // OMZ 2 sections take the member's data and fingerprint, so the archive is opened here to supply
  // them.
  if (archive::OpenZip(zip, fx.archivePath)) std::abort();
  const archive::ArchiveEntry* m = archive::FindMember(zip, fuzz::kMember);
  const auto append = [&](const std::string& omz, const std::vector<seek::SeekPointItem>& points) {
    seek::Omz2Append a;
    if (seek::AppendOmz2Section(a, omz, m->name, archive::DataOf(zip, *m), seek::FingerprintOf(*m),
                                s.recorder.scanFile, points, {}))
      std::abort();
  };
  const std::string c = fuzz::Folder() + "/c.omz", d = fuzz::Folder() + "/d.omz";
  append(c, items);
  std::vector<seek::SeekPointItem> half;
  // half holds items 0, 2, 4 and so on. d.omz gets that section, then a second one holding only
  // the first item.
  for (size_t i = 0; i < items.size(); i += 2) half.push_back(items[i]);
  append(d, half);
  append(d, {items.begin(), items.begin() + 1});
  const Bytes two = testing_support::ReadFile(c), twoSections = testing_support::ReadFile(d);
  Put(omz2Dir, "every_point", two);
  Put(omz2Dir, "two_sections", twoSections);
  Put(omz2Dir, "cut_short", Slice(twoSections, twoSections.size() - 30));

  // Each resume seed is an OMZ record header with seekInfoSize set to 100*i (0 for point 0, 300
  // for point 3), followed by the point's real info.
  for (size_t i = 0; i < fx.points.size(); i++) {
    uint8_t header[seek::omz_record::kSize];
    seek::SeekPoint r = fx.points[i].point;
    r.seekInfoSize = static_cast<uint32_t>(100 * i);  // where the copied range starts behind the point
    seek::omz_record::Encode(r, header);
    Bytes seed(header, header + sizeof header);
    seed.insert(seed.end(), fx.points[i].info.begin(), fx.points[i].info.end());
    Put(resumeDir, "point" + std::to_string(i), seed);
  }
}

// The crc target's input: a byte of choices, then the member's data.
void CrcSeeds(const fs::path& dir) {
  // The first byte follows the crc target's choices: bit 0 stored, bit 1 declares the data's own
  // decoding, bit 2 one read, and the bits above give the piece size 1 + (choice>>3)*977.
  const fuzz::Fixture& fx = fuzz::GetFixture();
  const Bytes zip = fuzz::FixtureArchive();
  Bytes deflated = {0x04};  // deflated, the fixture's CRC-32, one read
  // The slice from dataOffset of compressedSize bytes is the member's raw deflate data. It is
  // taken from a freshly built FixtureArchive, to which fx's offsets apply.
  deflated.insert(deflated.end(), zip.begin() + static_cast<long>(fx.dataOffset),
                  zip.begin() + static_cast<long>(fx.dataOffset + fx.compressedSize));
  Put(dir, "fixture_one_read", deflated);
  // 0x58 clears bit 2, and 0x58>>3 is 11, so reads come in pieces of 1 + 11*977 = 10748 bytes.
  deflated[0] = 0x58;  // in pieces
  Put(dir, "fixture_in_pieces", deflated);
  // Stored and read at once; the data is the fixture's content, so it matches the fixture's
  // declared size and CRC-32.
  Bytes stored = {0x05};
  stored.insert(stored.end(), fx.content.begin(), fx.content.end());
  Put(dir, "fixture_stored", stored);
  // 0x02 has zero above bit 2, so this seed is read one byte at a time.
  Bytes own = {0x02};  // its own CRC-32: a stream of stored and fixed blocks
  const Bytes small = testing_support::Deflate(testing_support::MixedData(5000, 6), {6, 0, 700, 3});
  own.insert(own.end(), small.begin(), small.end());
  Put(dir, "own_crc", own);
}

}  // namespace

// Takes exactly one argument and exits with 2 otherwise. ScanSeeds must run before
// ParallelScanSeeds, which reads the scan directory back.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  ZipSeeds(dir / "zip");
  ScanSeeds(dir / "scan");
  ParallelScanSeeds(dir / "scan", dir / "parallel_scan");
  OmzSeeds(dir / "omz", dir / "omz2", dir / "resume");
  CrcSeeds(dir / "crc");
  return 0;
}
