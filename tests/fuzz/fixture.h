// What the fuzz targets share: a private folder for the files they write,
// and the archive the OMZ and resume targets work on, made the same way by
// the seed maker and by the targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "seek/record.h"
#include "support/deflate_streams.h"

namespace fuzz {

using testing_support::Bytes;

// A folder of this process's own, removed when it exits.
const std::string& Folder();
// Writes the input to `path`, replacing what was there.
void WriteInput(const std::string& path, const uint8_t* data, size_t size);

// The archive: one deflated member, kMember, of several blocks.
inline constexpr char kMember[] = "member.bin";
Bytes FixtureArchive();
// Its member decoded, and its seek points with their seek infos, as a scan
// finds them.
struct FixturePoint {
  seek::SeekPoint point;
  Bytes info;
};
struct Fixture {
  std::string archivePath;  // written into Folder()
  uint64_t dataOffset = 0;
  uint32_t compressedSize = 0;
  Bytes content;
  std::vector<FixturePoint> points;
};
const Fixture& GetFixture();

// The window as it stood at output offset `pos`, every byte changed: what a
// resumed decoder holds where its seek info says nothing.
Bytes WrongWindow(const Bytes& truth, uint64_t pos);

}  // namespace fuzz
