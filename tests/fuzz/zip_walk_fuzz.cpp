// The ZIP walk on any bytes: it never stops the program, lists names of any
// length that lie in the file, and ends where the file has bytes. The list
// from the central directory on the same bytes: a member it locates has its
// header and data inside the file, but for the one a walk ends at.
#include <cstdlib>

#include "archive/archive.h"
#include "fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::Folder() + "/walk.zip";
  fuzz::WriteInput(path, data, size);
  archive::ArchiveReader r;
  if (archive::OpenArchive(r, path) != 0) std::abort();
  for (const archive::ArchiveEntry& m : r.members) {
    if (m.headerOffset >= size || m.headerOffset + 30 + m.name.size() > size) std::abort();
    if (archive::FindMember(r, m.name) == nullptr) std::abort();
  }
  if (r.walkEndOffset > size) std::abort();
  archive::WalkEndText(r);
  archive::IsZipArchive(r);
  archive::CloseArchive(r);
  if (!archive::OpenZip(r, path)) {
    for (archive::ArchiveEntry m : r.members) {
      if (archive::Locate(r, m)) continue;
      // Without a central directory the walk lists the member it ends at,
      // whose data runs past the end or whose size is unknown; reading it
      // fails where the file ends.
      const bool cutShort =
          (r.walkEnd == archive::WalkEnd::DataPastEnd || r.walkEnd == archive::WalkEnd::UnknownSize) &&
          m.headerOffset == r.walkEndOffset;
      if (m.dataOffset > size || m.dataOffset < m.headerOffset + 30 ||
          (!cutShort && m.compressedSize > size - m.dataOffset))
        std::abort();
    }
  }
  return 0;
}
