// The filesystem: libfuse's high-level API in its multithreaded loop. Each
// open file has its own reader (one decoder); the tree, the archive, the OMZ
// files and the checkpoint cache are shared by all.
#define FUSE_USE_VERSION 31
#include "mount/mount.h"

#include <fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mount/checkpoint_cache.h"
#include "mount/tree.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "reader/reader.h"

namespace mount {

namespace {

// At most this many renamed members are listed at mount time.
constexpr size_t kRenamesTold = 10;

struct OpenFile;

struct Mount {
  Options options;
  archive::ArchiveReader archive;
  std::vector<reader::OmzFile> omz;
  std::vector<reader::PointList> points;  // by member
  Tree tree;
  std::unique_ptr<CheckpointCache> cache;
  std::unique_ptr<std::atomic<bool>[]> told;  // by member: a failure was logged
  unsigned uid = 0;
  unsigned gid = 0;
  // Files still open when the filesystem goes away never get their release.
  std::mutex openLock;
  std::unordered_map<const OpenFile*, std::unique_ptr<OpenFile>> open;
};

struct OpenFile {
  std::mutex lock;  // one decoder: reads of one open file take turns
  const Node* node = nullptr;
  reader::Reader reader;
};

Mount& Current() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

// A failure while serving: once per member, on standard error in the
// foreground, else in the system log.
void LogOnce(Mount& m, size_t member, const std::string& line) {
  if (m.told[member].exchange(true)) return;
  if (m.options.foreground)
    platform::WriteStderr("omztool: " + line + "\n");
  else
    platform::SystemLog("omztool", m.options.archive + ": " + line);
}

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
  // Nothing here ever changes while mounted.
  cfg->kernel_cache = 1;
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

int Open(const char* path, fuse_file_info* fi) {
  Mount& m = Current();
  const Node* n = Lookup(m.tree, path);
  if (!n) return -ENOENT;
  if (n->folder) return -EISDIR;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  auto f = std::make_unique<OpenFile>();
  f->node = n;
  if (reader::Error e = reader::OpenEntry(f->reader, m.archive, m.archive.members[n->member], m.omz,
                                          m.points[n->member])) {
    LogOnce(m, n->member, e.message);
    return -Errno(e.status);
  }
  f->reader.checkpoints = m.cache.get();
  fi->fh = reinterpret_cast<uint64_t>(f.get());
  std::lock_guard<std::mutex> hold(m.openLock);
  m.open.emplace(f.get(), std::move(f));
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  auto& f = *reinterpret_cast<OpenFile*>(fi->fh);
  std::lock_guard<std::mutex> hold(f.lock);
  size_t got = 0;
  if (reader::Error e = reader::Read(f.reader, static_cast<uint64_t>(offset),
                                     {reinterpret_cast<uint8_t*>(buf), size}, got)) {
    LogOnce(Current(), f.node->member, e.message);
    return -Errno(e.status);
  }
  return static_cast<int>(got);
}

int Release(const char*, fuse_file_info* fi) {
  Mount& m = Current();
  std::unique_ptr<OpenFile> gone;  // freed after the lock is let go
  std::lock_guard<std::mutex> hold(m.openLock);
  if (auto at = m.open.find(reinterpret_cast<const OpenFile*>(fi->fh)); at != m.open.end()) {
    gone = std::move(at->second);
    m.open.erase(at);
  }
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
void TellSeekPoints(const Mount& m, const std::vector<std::string>& names, void (*tell)(const std::string&)) {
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
  for (size_t i = 0; i < m.archive.members.size(); i++) {
    if (m.archive.members[i].method != archive::kMethodDeflate) continue;
    deflated++;
    const size_t n = m.points[i].size();
    if (n == 0) continue;
    with++;
    total += n;
    most = std::max(most, n);
    fewest = std::min(fewest, n);
    each += (each.empty() ? "" : ", ") + m.archive.members[i].name + " " + std::to_string(n);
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

bool OpenOmzFiles(Mount& m, void (*tell)(const std::string&)) {
  std::vector<std::string> names = m.options.omzFiles;
  const bool chosen = names.empty();
  if (chosen) {
    const std::string guess = DefaultOmzName(m.options.archive);
    if (platform::KindOfPath(guess) != platform::PathKind::Missing) names.push_back(guess);
  }
  if (names.size() > reader::kMaxOmzFiles) {
    tell("more than " + std::to_string(reader::kMaxOmzFiles) + " OMZ files");
    return false;
  }
  m.omz.resize(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    if (reader::Error e = seek::OpenOmzFile(m.omz[i], names[i])) {
      tell(e.message + (chosen ? " (taken as the archive's OMZ file; name another with --omz)" : ""));
      return false;
    }
  }
  std::vector<std::string> notes;
  if (reader::Error e = reader::IndexArchive(m.omz, m.archive, m.points, notes)) {
    tell(e.message);
    return false;
  }
  for (const std::string& note : notes) tell(note);
  TellSeekPoints(m, names, tell);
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
    const std::string& name = m.archive.members[renamed[k].member].name;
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
  if (reader::Error e = archive::OpenZip(m.archive, o.archive)) {
    tell(e.message);
    return 1;
  }
  if (!OpenOmzFiles(m, tell)) return 1;
  std::string mountPoint;
  if (!CheckMountPoint(o.mountPoint, tell)) return 1;
  // The background process leaves the working folder; unmounting at the
  // end needs the absolute path.
  if (int err = platform::TryRealPath(o.mountPoint, mountPoint)) {
    tell(o.mountPoint + ": " + platform::ErrorText(err));
    return 1;
  }
  if (!CheckFuse(tell)) return 1;

  m.tree = BuildTree(m.archive.members);
  TellRenames(m, tell);
  if (o.cacheBytes >= kCheckpointCost) m.cache = std::make_unique<CheckpointCache>(o.cacheBytes);
  m.told = std::make_unique<std::atomic<bool>[]>(m.archive.members.size());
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
