// Editing an OMZ file: sections removed, or thinned to points at least so
// many bytes of output apart. The file is written anew beside the old one,
// in the same format and streamed, and renamed over it under the old file's
// exclusive lock; whatever fails, the old file stays as it was.
//
// Thinning a classic section drops records: each seek info holds the whole
// window it needs. An OMZ 2 section keeps its stored seek infos as they are
// (each holds what the 32768 bytes after its own point read, whatever
// other points there are), but its check blocks are cut at the points, so
// the stretches between the points kept are cut anew and their CRC-32s
// taken from the member's bytes: thinning an OMZ 2 section decodes the
// member once, from the archive, and checks the old check blocks on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "seek/run.h"

namespace seek {

// What becomes of one section, named by its offset in the file and its
// member's name (as the caller read them: a file changed since is refused).
struct SectionEdit {
  enum class Kind : uint8_t { Remove, Thin };
  uint64_t offset = 0;
  std::string memberName;
  Kind kind = Kind::Remove;
  // Thin: a point is kept when its output offset is at least this far past
  // the last one kept, or past the member's start (omztool create --every
  // and the seek-point screen keep points the same way).
  uint64_t every = 0;
};

struct OmzEditOptions {
  // Where members are found when an OMZ 2 section is thinned; null: such a
  // thinning is refused.
  const archive::ArchiveReader* archive = nullptr;
  // Compressed bytes decoded so far, over all the OMZ 2 sections thinned.
  ProgressHook progress = {};
};

// What the rewrite did.
struct OmzEdited {
  struct Section {
    uint64_t pointsBefore = 0;
    uint64_t pointsAfter = 0;  // 0: the section is gone (removed, or thinned to nothing)
  };
  std::vector<Section> sections;  // one per edit, in the order given
  uint64_t sectionsBefore = 0, sectionsAfter = 0;
  uint64_t pointsBefore = 0, pointsAfter = 0;
  uint64_t sizeBefore = 0, sizeAfter = 0;
  uint64_t tornBytes = 0;  // a section cut short at the file's end, left out
};

// The points a thinning keeps, by output offset in stream order.
std::vector<size_t> PointsKept(const std::vector<uint64_t>& positions, uint64_t every);

// Rewrites the OMZ file at `path` with the edits made; sections not named
// are kept as they are. Errors name the file: NotOmz, OmzDamaged (damage
// before a last section cut short, or OMZ 2 sections this program cannot
// read: never rewritten), OmzUnreadable, OmzWrite (the new file could not
// be written or put in place), Argument (an edit that names no section of
// the file as it is now, or an OMZ 2 thinning without an archive),
// NoMember, OmzMismatch (an OMZ 2 section made for another version of its
// member, or whose check blocks are not the member's bytes), BadData (the
// member does not decode to its size and CRC-32).
platform::Error EditOmzFile(const std::string& path, const std::vector<SectionEdit>& edits,
                            const OmzEditOptions& how = {}, OmzEdited* done = nullptr);

}  // namespace seek
