// omztool mount ARCHIVE MOUNTPOINT [--omz FILE.omz]... [-f] [--cache-mb N]
#include "tools/tool.h"

#ifdef OMZTOOL_MOUNT
#include "mount/mount.h"
#endif

namespace tools {

int Mount(const Options& o) {
  Expect(o, 3, "mount ARCHIVE MOUNTPOINT [--omz FILE.omz]... [-f] [--cache-mb N]");
#ifdef OMZTOOL_MOUNT
  // The cap keeps cacheMb << 20 (MiB to bytes) within 64 bits; the default 64 gives 67108864
  // bytes.
  if (o.cacheMb > (UINT64_MAX >> 20)) Fail("--cache-mb is too large: " + std::to_string(o.cacheMb));
  mount::Options m;
  m.archive = o.args[1];
  m.mountPoint = o.args[2];
  m.omzFiles = o.omzFiles;
  m.foreground = o.foreground;
  m.cacheBytes = o.cacheMb << 20;
  return mount::Run(m, Note);
#else
  // Fail throws, so this branch never returns a status.
  Fail("this omztool was built without FUSE (libfuse3-dev was missing when it was built), so it cannot mount");
#endif
}

}  // namespace tools
