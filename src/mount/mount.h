// omztool mount: an archive as a read-only FUSE filesystem whose deflated
// members resume at the nearest seek point of the OMZ files given, or at a
// checkpoint an earlier read left in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mount {

constexpr uint64_t kDefaultCacheBytes = 64ull << 20;
// Open files holding a decoder (about 0.6 MB each) at once; past it, those
// read least recently give theirs back until read again.
constexpr size_t kMaxDecoders = 16;

struct Options {
  std::string archive;
  std::string mountPoint;
  std::vector<std::string> omzFiles;  // none: the archive's name with ".omz", when that exists
  bool foreground = false;
  uint64_t cacheBytes = kDefaultCacheBytes;
};

// The OMZ file used when none is named: the archive's name with its
// extension (if any) replaced by ".omz".
std::string DefaultOmzName(const std::string& archive);

// Checks the archive, the OMZ files, the mount point and FUSE, mounts, and
// serves until unmounted (fusermount3 -u, or a signal with `foreground`).
// Without `foreground` the calling process returns 0 once the filesystem is
// mounted and a background one serves it. Returns 1 when something is wrong
// before anything is mounted. What the user should know goes to `tell`, one
// line each, while there is a terminal to tell it on.
int Run(const Options& o, void (*tell)(const std::string& line));

}  // namespace mount
