// The filesystem: libfuse's high-level API in its multithreaded loop. Each
// open file has its own reader; the tree, the archive, the OMZ files with
// each member's seek points, and the checkpoint cache are shared by all.
// A reader's decoder is made when it reads and given back when too many
// are held, so memory follows the cache size and the files being read, not
// the files open. The archive and the OMZ files are looked at on every
// open: a changed one is read again, and a file is served as the archive
// now is, or not at all.
#define FUSE_USE_VERSION 31
#include "mount/mount.h"

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "mount/checkpoint_cache.h"
#include "mount/tree.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "reader/reader.h"

namespace mount {

namespace {

// At most this many renamed members are listed at mount time.
constexpr size_t kRenamesTold = 10;

// One version of the archive: its member list, and what tells it from
// the next version. Members of each version have checkpoint keys of their
// own, so that the cache never hands one version's window to another.
struct ArchiveVersion {
  archive::ArchiveReader archive;
  platform::FileStamp stamp;
  uint64_t keyBase = 0;
  bool original = true;  // the version the tree was built from
  Tree tree;             // a later version's paths, to find a member by the path the kernel gives
  std::unique_ptr<std::atomic<bool>[]> told;     // by member: a failure was logged
  std::unique_ptr<std::atomic<bool>[]> damaged;  // by member: its bytes failed their check
};

// The archive and its OMZ files as the mount serves them now. An open file
// keeps the snapshot it was opened under (its files stay open while it
// reads); a change to the archive or an OMZ file makes a new one at the
// next open.
struct Snapshot {
  std::shared_ptr<ArchiveVersion> version;
  std::vector<reader::OmzFile> omz;
  std::vector<platform::FileStamp> omzStamps;  // by OMZ name: a missing one too
  std::vector<reader::PointList> points;       // by member, shared by its open files
};

struct OpenFile {
  std::mutex lock;  // one decoder: reads of one open file take turns
  const Node* node = nullptr;
  size_t member = 0;  // in the snapshot's version
  std::shared_ptr<const Snapshot> snapshot;
  reader::Reader reader;
};

struct Mount {
  Options options;
  std::vector<std::string> omzNames;  // those given, or the archive's own name with .omz
  bool omzChosen = false;             // that one: it may be missing
  Tree tree;                          // as mounted: what the kernel sees
  std::unique_ptr<CheckpointCache> cache;
  unsigned uid = 0;
  unsigned gid = 0;

  std::mutex snapshotLock;
  std::shared_ptr<const Snapshot> current;
  uint64_t nextKey = 0;

  // Open files whose reader holds a decoder, the least recently read first;
  // past kMaxDecoders the idle ones at the front give theirs back.
  std::mutex decoderLock;
  std::list<OpenFile*> decoders;

  // Files still open when the filesystem goes away never get their release.
  std::mutex openLock;
  std::unordered_map<const OpenFile*, std::unique_ptr<OpenFile>> open;
};

Mount& Current() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

// A failure while serving: once per member of a version, on standard error
// in the foreground, else in the system log; names escaped.
void LogOnce(Mount& m, ArchiveVersion& v, size_t member, const std::string& line) {
  if (v.told[member].exchange(true)) return;
  if (m.options.foreground)
    platform::WriteStderr("omztool: " + platform::Printable(line) + "\n");
  else
    platform::SystemLog("omztool", platform::Printable(m.options.archive + ": " + line));
}

// A failure that belongs to no member: every time.
void Log(Mount& m, const std::string& line) {
  if (m.options.foreground)
    platform::WriteStderr("omztool: " + platform::Printable(line) + "\n");
  else
    platform::SystemLog("omztool", platform::Printable(m.options.archive + ": " + line));
}

// ---- versions and snapshots -------------------------------------------------------

reader::Error OpenVersion(Mount& m, std::shared_ptr<ArchiveVersion>& out) {
  auto v = std::make_shared<ArchiveVersion>();
  // The stamp first: a change during the walk shows at the next open.
  if (int err = platform::TryStampOf(m.options.archive, v->stamp))
    return platform::SystemError(platform::Status::ArchiveUnreadable, m.options.archive, err);
  if (reader::Error e = archive::OpenZip(v->archive, m.options.archive)) return e;
  const size_t count = v->archive.members.size();
  v->keyBase = m.nextKey;
  m.nextKey += count;
  v->told = std::make_unique<std::atomic<bool>[]>(count);
  v->damaged = std::make_unique<std::atomic<bool>[]>(count);
  out = std::move(v);
  return {};
}

// The OMZ files as they are now, their points for the version's members.
// A file that is missing (the archive's own name with .omz, not given) is
// left out; `notes` says what else was read only in part.
reader::Error OpenOmzFiles(Mount& m, Snapshot& s, std::vector<std::string>& notes) {
  s.omzStamps.assign(m.omzNames.size(), {});
  s.omz.clear();
  s.omz.reserve(m.omzNames.size());
  for (size_t i = 0; i < m.omzNames.size(); i++) {
    if (int err = platform::TryStampOf(m.omzNames[i], s.omzStamps[i]))
      return platform::SystemError(platform::Status::OmzUnreadable, m.omzNames[i], err);
    if (!s.omzStamps[i].exists && m.omzChosen) continue;
    s.omz.emplace_back();
    if (reader::Error e = seek::OpenOmzFile(s.omz.back(), m.omzNames[i])) {
      if (m.omzChosen) e.message += " (taken as the archive's OMZ file; name another with --omz)";
      return e;
    }
  }
  return reader::IndexArchive(s.omz, s.version->archive, s.points, notes);
}

// Whether the snapshot still shows the archive and the OMZ files as they
// are under their names.
bool StillSo(const Mount& m, const Snapshot& s, bool& archiveChanged) {
  platform::FileStamp now;
  archiveChanged = platform::TryStampOf(m.options.archive, now) != 0 || !(now == s.version->stamp);
  if (archiveChanged) return false;
  for (size_t i = 0; i < m.omzNames.size(); i++)
    if (platform::TryStampOf(m.omzNames[i], now) != 0 || !(now == s.omzStamps[i])) return false;
  return true;
}

// The snapshot an open is served from: the current one, or a new one when
// the archive or an OMZ file changed since.
reader::Error Fresh(Mount& m, std::shared_ptr<const Snapshot>& out) {
  std::lock_guard<std::mutex> hold(m.snapshotLock);
  bool archiveChanged = false;
  if (StillSo(m, *m.current, archiveChanged)) {
    out = m.current;
    return {};
  }
  auto s = std::make_shared<Snapshot>();
  s->version = m.current->version;
  if (archiveChanged) {
    if (reader::Error e = OpenVersion(m, s->version))
      return {e.status, "the archive changed while mounted and cannot be read now: " + e.message};
    s->version->original = false;
    s->version->tree = BuildTree(s->version->archive.members);
  }
  std::vector<std::string> notes;
  if (reader::Error e = OpenOmzFiles(m, *s, notes))
    return {e.status, "an OMZ file changed while mounted and cannot be read now: " + e.message};
  for (const std::string& note : notes) Log(m, note);
  m.current = std::move(s);
  out = m.current;
  return {};
}

// ---- decoders ---------------------------------------------------------------------

// After a read of `f` (its lock held): it goes to the back of the holders,
// and past the bound the least recently read ones that are not reading now
// give their decoders back.
void KeepDecoderBounded(Mount& m, OpenFile& f) {
  std::lock_guard<std::mutex> hold(m.decoderLock);
  m.decoders.remove(&f);
  if (!reader::HoldsDecoder(f.reader)) return;
  m.decoders.push_back(&f);
  for (auto it = m.decoders.begin(); m.decoders.size() > kMaxDecoders && *it != &f;) {
    OpenFile& idle = **it;
    std::unique_lock<std::mutex> reading(idle.lock, std::try_to_lock);
    if (!reading.owns_lock()) {
      ++it;
      continue;
    }
    reader::ReleaseDecoder(idle.reader);
    it = m.decoders.erase(it);
  }
}

void ForgetDecoder(Mount& m, OpenFile& f) {
  std::lock_guard<std::mutex> hold(m.decoderLock);
  m.decoders.remove(&f);
}

// ---- the filesystem --------------------------------------------------------------

void FillStat(const Mount& m, const Node& n, struct stat* st) {
  *st = {};
  st->st_mode = n.folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st->st_nlink = n.folder ? 2 + n.subfolders : 1;
  st->st_size = static_cast<off_t>(n.size);
  st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
  st->st_uid = m.uid;
  st->st_gid = m.gid;
  st->st_mtim.tv_sec = st->st_atim.tv_sec = st->st_ctim.tv_sec = static_cast<time_t>(n.mtime);
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Reads of one open file arrive one at a time and in order, so that a
  // decoder streams instead of resuming for readahead that overtook it.
  conn->want &= ~FUSE_CAP_ASYNC_READ;
  // The tree never changes while mounted; a file's bytes are kept in the
  // kernel's cache from one open to the next unless the archive changed
  // between them (Open says).
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 3600;
  cfg->nullpath_ok = 1;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  Mount& m = Current();
  const Node* n = path ? Lookup(m.tree, path) : nullptr;
  if (!n && fi) n = reinterpret_cast<OpenFile*>(fi->fh)->node;
  if (!n) return -ENOENT;
  FillStat(m, *n, st);
  return 0;
}

int OpenDir(const char* path, fuse_file_info* fi) {
  const Node* n = Lookup(Current().tree, path);
  if (!n) return -ENOENT;
  if (!n->folder) return -ENOTDIR;
  fi->fh = static_cast<uint64_t>(n - Current().tree.nodes.data());
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  Mount& m = Current();
  const Node& n = m.tree.nodes[fi->fh];
  struct stat st;
  FillStat(m, n, &st);
  fill(buf, ".", &st, 0, fuse_fill_dir_flags{});
  FillStat(m, m.tree.nodes[n.parent], &st);
  fill(buf, "..", &st, 0, fuse_fill_dir_flags{});
  for (uint32_t child : n.children) {
    FillStat(m, m.tree.nodes[child], &st);
    if (fill(buf, m.tree.nodes[child].name.c_str(), &st, 0, fuse_fill_dir_flags{})) break;
  }
  return 0;
}

int Errno(reader::Status s) {
  switch (s) {
    case reader::Status::Encrypted: return EACCES;
    case reader::Status::Method: return EOPNOTSUPP;
    case reader::Status::NoMemory: return ENOMEM;
    default: return EIO;
  }
}

// Nothing thrown escapes to libfuse, which would end the mount: memory that
// runs out fails the call instead.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

int Open(const char* path, fuse_file_info* fi) {
  return Guarded([&] {
    Mount& m = Current();
    const Node* n = Lookup(m.tree, path);
    if (!n) return -ENOENT;
    if (n->folder) return -EISDIR;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    std::shared_ptr<const Snapshot> s;
    if (reader::Error e = Fresh(m, s)) {
      Log(m, std::string(path + 1) + ": " + e.message);
      return -Errno(e.status);
    }
    ArchiveVersion& v = *s->version;
    size_t member = n->member;
    if (!v.original) {
      // The member at this path in the archive as it is now: the kernel
      // knows the file by its old size, so that must not have changed.
      const Node* now = Lookup(v.tree, path);
      if (!now || now->folder || now->size != n->size) {
        Log(m, std::string(path + 1) + ": the archive changed while mounted, and this file is no longer in it as it "
                                       "was; unmount and mount again to see the archive as it is");
        return -ESTALE;
      }
      member = now->member;
    }
    const archive::ArchiveEntry& entry = v.archive.members[member];
    if (v.damaged[member]) {
      LogOnce(m, v, member, "the data of " + entry.name + " is damaged");
      return -EIO;
    }
    auto f = std::make_unique<OpenFile>();
    f->node = n;
    f->member = member;
    f->snapshot = s;
    if (reader::Error e = reader::OpenEntry(f->reader, v.archive, entry, s->omz, s->points[member])) {
      LogOnce(m, v, member, e.message);
      return -Errno(e.status);
    }
    f->reader.checkpoints = m.cache.get();
    f->reader.checkpointKey = v.keyBase + member;
    // Bytes the kernel keeps from an earlier open are this version's
    // unless the archive changed since.
    fi->keep_cache = v.original;
    fi->fh = reinterpret_cast<uint64_t>(f.get());
    std::lock_guard<std::mutex> hold(m.openLock);
    m.open.emplace(f.get(), std::move(f));
    return 0;
  });
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return Guarded([&] {
    Mount& m = Current();
    auto& f = *reinterpret_cast<OpenFile*>(fi->fh);
    ArchiveVersion& v = *f.snapshot->version;
    int status = 0;
    {
      std::lock_guard<std::mutex> hold(f.lock);
      // An archive rewritten in place under an open file: its bytes would be
      // neither version's.
      platform::FileStamp now;
      if (platform::TryStampOf(v.archive.ArchiveFile, now) != 0 || now.size != v.stamp.size ||
          now.changedNs != v.stamp.changedNs) {
        LogOnce(m, v, f.member,
                v.archive.members[f.member].name + ": the archive changed while the file was open; open it again");
        return -EIO;
      }
      size_t got = 0;
      if (reader::Error e = reader::Read(f.reader, static_cast<uint64_t>(offset),
                                         {reinterpret_cast<uint8_t*>(buf), size}, got)) {
        if (!f.reader.damage.empty()) v.damaged[f.member] = true;
        LogOnce(m, v, f.member, e.message);
        status = -Errno(e.status);
      } else {
        status = static_cast<int>(got);
      }
      KeepDecoderBounded(m, f);
    }
    return status;
  });
}

int Release(const char*, fuse_file_info* fi) {
  Mount& m = Current();
  auto* f = reinterpret_cast<OpenFile*>(fi->fh);
  ForgetDecoder(m, *f);
  std::unique_ptr<OpenFile> gone;  // freed after the lock is let go
  bool last = false;
  {
    std::lock_guard<std::mutex> hold(m.openLock);
    if (auto at = m.open.find(f); at != m.open.end()) {
      gone = std::move(at->second);
      m.open.erase(at);
    }
    last = m.open.empty();
  }
  gone.reset();
  // The last file closed: what the open files took goes back.
  if (last) platform::ReturnFreeMemory();
  return 0;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  return ops;
}

// ---- before mounting ------------------------------------------------------------

// Which OMZ files the mount uses and what they give, in two lines whatever
// the number of members.
void TellSeekPoints(const Mount& m, const Snapshot& s, void (*tell)(const std::string&)) {
  std::vector<std::string> names;
  for (const reader::OmzFile& f : s.omz) names.push_back(f.path);
  if (names.empty()) {
    tell("no OMZ file (" + DefaultOmzName(m.options.archive) + " does not exist): deflated members decode from their "
         "start, or from where earlier reads left checkpoints");
    return;
  }
  std::string files;
  for (const std::string& n : names) files += (files.empty() ? "" : ", ") + n;
  tell((names.size() == 1 ? "using the OMZ file " : "using the OMZ files ") + files);
  size_t deflated = 0, with = 0, most = 0, fewest = SIZE_MAX;
  uint64_t total = 0;
  std::string each;
  for (size_t i = 0; i < s.version->archive.members.size(); i++) {
    if (s.version->archive.members[i].method != archive::kMethodDeflate) continue;
    deflated++;
    const size_t n = s.points[i].size();
    if (n == 0) continue;
    with++;
    total += n;
    most = std::max(most, n);
    fewest = std::min(fewest, n);
    each += (each.empty() ? "" : ", ") + s.version->archive.members[i].name + " " + std::to_string(n);
  }
  if (with == 0) {
    tell("seek points: none for any member of " + m.options.archive);
  } else if (with <= 3) {
    tell("seek points: " + each + "; " + std::to_string(deflated - with) + " other deflated member(s) without");
  } else {
    tell("seek points: " + std::to_string(total) + " for " + std::to_string(with) + " of " + std::to_string(deflated) +
         " deflated members (" + std::to_string(fewest) + " to " + std::to_string(most) + " each)");
  }
}

// The archive and its OMZ files as they are at mount time.
bool FirstSnapshot(Mount& m, void (*tell)(const std::string&)) {
  m.omzNames = m.options.omzFiles;
  m.omzChosen = m.omzNames.empty();
  // Without --omz, the archive's own name with .omz is read whenever it
  // is there, from mount time on.
  if (m.omzChosen) m.omzNames.push_back(DefaultOmzName(m.options.archive));
  if (m.omzNames.size() > reader::kMaxOmzFiles) {
    tell("more than " + std::to_string(reader::kMaxOmzFiles) + " OMZ files");
    return false;
  }
  auto s = std::make_shared<Snapshot>();
  if (reader::Error e = OpenVersion(m, s->version)) {
    tell(e.message);
    return false;
  }
  std::vector<std::string> notes;
  if (reader::Error e = OpenOmzFiles(m, *s, notes)) {
    tell(e.message);
    return false;
  }
  for (const std::string& note : notes) tell(note);
  TellSeekPoints(m, *s, tell);
  m.current = std::move(s);
  return true;
}

bool CheckMountPoint(const std::string& path, void (*tell)(const std::string&)) {
  const std::string what = "mount point " + path + ": ";
  int err = 0;
  switch (platform::KindOfPath(path, &err)) {
    case platform::PathKind::Missing:
      tell(what + (err == ENOENT ? "no such folder" : platform::ErrorText(err)));
      return false;
    case platform::PathKind::Directory: break;
    default:
      tell(what + "not a folder");
      return false;
  }
  std::vector<platform::SearchEntry> entries;
  if (int e = platform::SearchDirectory(entries, path)) {
    tell(what + platform::ErrorText(e));
    return false;
  }
  for (const platform::SearchEntry& e : entries) {
    if (e.name != "..") {
      tell(what + "the folder is not empty");
      return false;
    }
  }
  return true;
}

bool CheckFuse(void (*tell)(const std::string&)) {
  if (platform::KindOfPath("/dev/fuse") != platform::PathKind::Other) {
    tell("FUSE is not available on this machine: /dev/fuse is missing (is the fuse module loaded?)");
    return false;
  }
  if (platform::FindProgram("fusermount3").empty()) {
    tell("FUSE is not available on this machine: fusermount3 is not installed (Debian's package fuse3)");
    return false;
  }
  return true;
}

void TellRenames(const Mount& m, void (*tell)(const std::string&)) {
  const std::vector<Renamed>& renamed = m.tree.renamed;
  for (size_t k = 0; k < renamed.size() && k < kRenamesTold; k++) {
    const std::string& name = m.current->version->archive.members[renamed[k].member].name;
    if (renamed[k].shownAs.empty())
      tell("member \"" + name + "\" is left out: its name is no path");
    else
      tell("member \"" + name + "\" is shown as \"" + renamed[k].shownAs + "\"");
  }
  if (renamed.size() > kRenamesTold)
    tell("and " + std::to_string(renamed.size() - kRenamesTold) + " more members under other names");
}

// "-o" option values: commas and backslashes are escaped.
std::string OptionValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string DefaultOmzName(const std::string& archive) { return seek::DefaultOmzName(archive); }

int Run(const Options& o, void (*tell)(const std::string& line)) {
  Mount m;
  m.options = o;
  if (!FirstSnapshot(m, tell)) return 1;
  std::string mountPoint;
  if (!CheckMountPoint(o.mountPoint, tell)) return 1;
  // The background process leaves the working folder; unmounting at the
  // end needs the absolute path.
  if (int err = platform::TryRealPath(o.mountPoint, mountPoint)) {
    tell(o.mountPoint + ": " + platform::ErrorText(err));
    return 1;
  }
  if (!CheckFuse(tell)) return 1;

  m.tree = BuildTree(m.current->version->archive.members);
  TellRenames(m, tell);
  if (o.cacheBytes >= kCheckpointCost) m.cache = std::make_unique<CheckpointCache>(o.cacheBytes);
  m.uid = platform::UserId();
  m.gid = platform::GroupId();

  std::string archivePath;
  if (platform::TryRealPath(o.archive, archivePath)) archivePath = o.archive;
  const std::string mountOptions = "ro,default_permissions,subtype=omz,fsname=" + OptionValue(archivePath);
  std::vector<std::string> args = {"omztool", "-o", mountOptions};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = Operations();
  fuse* fs = fuse_new(&fargs, &ops, sizeof ops, &m);
  fuse_opt_free_args(&fargs);
  if (!fs) {
    tell("cannot set up FUSE");
    return 1;
  }
  if (fuse_mount(fs, mountPoint.c_str()) != 0) {
    fuse_destroy(fs);
    tell(o.mountPoint + ": cannot mount here (FUSE refused it; see above)");
    return 1;
  }
  // Without -f the caller returns here, once mounted; a background process
  // with no terminal serves.
  if (fuse_daemonize(o.foreground ? 1 : 0) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    tell("cannot go into the background");
    return 1;
  }
  fuse_session* session = fuse_get_session(fs);
  platform::DefaultStopSignals();
  fuse_set_signal_handlers(session);
  const int status = fuse_loop_mt(fs, 0);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  // A stop signal ends the loop with its number: the way out with -f.
  return status == 0 || status == SIGINT || status == SIGTERM || status == SIGHUP ? 0 : 1;
}

}  // namespace mount
