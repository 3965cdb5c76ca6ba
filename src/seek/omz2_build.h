// Making a member's OMZ 2 section from seek points whose seek infos are
// whole (as a scan file or a classic OMZ file holds them): the member is
// decoded once more, in batches of points that run on several threads,
// which checks each point against the data (a block boundary there, in the
// state the point says), keeps of each seek info only what the next 32768
// bytes read, compresses it, and takes the CRC-32 of every check block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/error.h"
#include "platform/files.h"
#include "seek/omz2.h"
#include "seek/record.h"
#include "seek/run.h"

namespace seek {

struct Omz2Build {
  unsigned threads = 1;
  ProgressHook progress = {};  // compressed bytes done, reported from the caller's thread
  // A batch of points ends past this much output (with several threads).
  uint64_t batchBytes = 16 << 20;
};

// What an append made.
struct Omz2Written {
  uint64_t points = 0;
  uint64_t infoBytes = 0;    // seek infos as stored
  uint64_t sectionBytes = 0;
  bool created = false;
  uint64_t tornAt = 0;       // a chunk cut short that was cut off first
  uint64_t tornBytes = 0;
};

// The fingerprint of a member of the archive.
omz2::Fingerprint FingerprintOf(const archive::ArchiveEntry& m);

struct Omz2Append;

// Appends the section of `memberName` with `points` (in stream order, each
// seek info whole at its infoOffset in `infoFile`) to the OMZ 2 file
// `omzPath`, through `append` (the caller's, so that it can cut it back on
// a signal). BadData when the member's data does not decode to its size
// and CRC-32; OmzMismatch when a point does not fit it; nothing is written
// then.
platform::Error AppendOmz2Section(Omz2Append& append, const std::string& omzPath, const std::string& memberName,
                                  const MemberData& data, const omz2::Fingerprint& fingerprint,
                                  const platform::File& infoFile, const std::vector<SeekPointItem>& points,
                                  const Omz2Build& how, Omz2Written* written = nullptr);

}  // namespace seek
