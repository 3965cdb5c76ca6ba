/*
 * Gives every fuzz target a private folder and a way to write files into it, then builds, decodes
 * and scans the fixture archive there. Folder() is the base for everything else: GetFixture()
 * writes fixture.zip and fixture.scan into it, so the first GetFixture() call also creates the
 * folder. Both are function-local statics, so each process does this work only once, and the
 * folder is removed at exit. WrongWindow() derives a deliberately mismatched window from the
 * decoded content.
 */
#include "fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "archive/archive.h"
#include "seek/seek.h"
#include "support/seek_support.h"
#include "seek/seek.h"
#include "support/seek_support.h"
#include "support/zip_builder.h"

namespace fuzz {

namespace {

// Uses the error_code overload so that a failed removal during exit is ignored and does not throw.
void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

}  // namespace

const std::string& Folder() {
  static const std::string path = [] {
    // The runner's folder (it removes it, whatever way a target ends), else
    // memory where there is such a file system: on a disk, rewriting a file
    // for every input costs more than the code under test.
    const char* runner = std::getenv("SEEKOPT_FUZZ_DIR");
    // The choice goes in this order: a non-empty SEEKOPT_FUZZ_DIR, then a writable /dev/shm, then
    // the system temp directory.
    const std::filesystem::path base = runner && *runner                ? std::filesystem::path(runner)
                                       : access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm")
                                                                       : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "seekopt-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X's inside the string's own buffer, so afterwards tmpl names the
    // folder it created. A failure throws out of the first call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
  }();
  // Registered once, after the folder exists. At exit it removes only this mkdtemp folder, never
  // the base folder it sits in.
  static const bool registered = std::atexit(RemoveFolder) == 0;
  (void)registered;
  return path;
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  // Zero bytes skips fwrite, but "wb" has still truncated the file. Any failure aborts, so a
  // target never runs on a partial file.
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

Bytes FixtureArchive() {
  // Text, runs and noise, flushed into blocks a little past window edges, so
  // that the seek infos stay small and the OMZ files too.
  Bytes data = testing_support::TextData(20000, 3);
  const Bytes runs = testing_support::RunsData(30000, 4), noise = testing_support::RandomData(30000, 5);
  data.insert(data.end(), runs.begin(), runs.end());
  data.insert(data.end(), noise.begin(), noise.end());
  testing_support::ZipMember m{kMember, data};
  m.options = {6, 0, 8200, 2};  // a sync flush every 8200 bytes
  return testing_support::BuildZip({m}).bytes;
}

const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    f.archivePath = Folder() + "/fixture.zip";
    const Bytes zip = FixtureArchive();
    WriteInput(f.archivePath, zip.data(), zip.size());
    archive::ArchiveReader r;
    // The fixture must open as exactly one member, or the process stops.
    if (archive::OpenArchive(r, f.archivePath) != 0 || r.members.size() != 1) std::abort();
    const archive::ArchiveEntry& e = r.members[0];
    f.dataOffset = e.dataOffset;
    f.compressedSize = e.compressedSize;
    // The member is decoded here with plain zlib, raw deflate (-15), into a buffer of the declared
    // uncompressed size. This makes content independent of the reader under test. Unless the
    // stream ends inside that buffer, the process aborts.
    f.content.resize(e.uncompressedSize);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(zip.data() + e.dataOffset);
    z.avail_in = e.compressedSize;
    z.next_out = f.content.data();
    z.avail_out = static_cast<uInt>(f.content.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    inflateEnd(&z);
    // The scan only counts output and writes its seek infos to fixture.scan. Each loaded point is
    // then paired with its info bytes.
    seek::Scanner s;
    if (seek::ScanMember(s, {.member = {&r.ArchiveFile, e.dataOffset, e.compressedSize, e.method},
                             .output = seek::CountOnly(e.uncompressedSize),
                             .scanFileName = Folder() + "/fixture.scan"}) != seek::ScanResult::Done)
      std::abort();
    std::vector<seek::SeekPointItem> items;
    seek::LoadSeekPoints(s.recorder, items);
    for (const seek::SeekPointItem& item : items)
      f.points.push_back({item.point, testing_support::SeekInfoOf(s.recorder.scanFile, item)});
    return f;
  }();
  return fixture;
}

// w is indexed by position modulo 32768 and holds the 32768 bytes before pos, each one
// complemented. For pos=40000, p=7232: off 0..7231 map to 32768..39999, and off 7232..32767 map to
// 7232..32767. Slots that fall before position 0 keep 0xFF.
Bytes WrongWindow(const Bytes& truth, uint64_t pos) {
  constexpr uint64_t kWindow = 32768;
  Bytes w(kWindow, 0xFF);
  const uint64_t p = pos % kWindow;
  for (uint64_t off = 0; off < kWindow; off++) {
    const int64_t abs = static_cast<int64_t>(pos - p + off) - (off < p ? 0 : int64_t{kWindow});
    if (abs >= 0 && static_cast<uint64_t>(abs) < truth.size()) w[off] = static_cast<uint8_t>(~truth[abs]);
  }
  return w;
}

}  // namespace fuzz
