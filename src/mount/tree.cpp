/*
 * Builds the folder and file nodes a mount shows from an archive's members, in passes. Each name
 * is first split into a MemberPath, and every folder path any member implies is collected. Folder
 * entries are then placed, then files, which get "~N" when their path is taken. Builder creates
 * folders on demand and keeps nodes, byPath and its own timed flags in step, index for index. A
 * last pass dates untimed folders and sorts children by name; Lookup is one hash probe in byPath.
 */
#include "mount/tree.h"

#include <algorithm>
#include <unordered_set>

#include "platform/dirs.h"

namespace mount {

namespace {

// A member's name as a path: its parts that can be one, whether it names a
// folder, and whether the name stood as it is.
struct MemberPath {
  std::vector<std::string> parts;
  bool folder = false;
  // Set false when a part was dropped or a NUL replaced, which puts a file into renamed even
  // without a clash.
  bool clean = true;

  std::string Joined(size_t count) const {
    std::string path;
    for (size_t k = 0; k < count; k++) {
      if (k) path += '/';
      path += parts[k];
    }
    return path;
  }
};

// For example, "a//./b/" gives parts {"a","b"}, folder true and clean false.
MemberPath PathOf(std::string_view name) {
  MemberPath p;
  p.folder = !name.empty() && name.back() == '/';
  if (p.folder) name.remove_suffix(1);
  for (size_t from = 0;;) {
    const size_t end = name.find('/', from);
    std::string part(name.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (part.empty() || part == "." || part == "..") {
      p.clean = false;
    } else {
      for (char& c : part) {
        if (c == '\0') {
          c = '_';
          p.clean = false;
        }
      }
      p.parts.push_back(std::move(part));
    }
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return p;
}

int64_t TimeOf(const archive::ArchiveEntry& m) { return platform::UnpackDosDateTime(m.modDate, m.modTime); }

struct Builder {
  Tree& t;
  std::vector<bool> timed;  // the folder has a time of its own entry

  // Missing ancestors are made by recursion before the folder itself, so a parent's index is
  // always below its children's; an empty path is the root.
  uint32_t Folder(const std::string& path) {
    if (path.empty()) return 0;
    if (auto at = t.byPath.find("/" + path); at != t.byPath.end()) return at->second;
    const size_t slash = path.rfind('/');
    const uint32_t parent = Folder(slash == std::string::npos ? std::string() : path.substr(0, slash));
    Node n;
    n.name = slash == std::string::npos ? path : path.substr(slash + 1);
    n.folder = true;
    n.parent = parent;
    return Add(std::move(n), path);
  }

  uint32_t Add(Node n, const std::string& path) {
    const auto index = static_cast<uint32_t>(t.nodes.size());
    const uint32_t parent = n.parent;
    // The parent's subfolders count must rise before the push, while the node is still moved in.
    if (n.folder) t.nodes[parent].subfolders++;
    t.nodes.push_back(std::move(n));
    t.nodes[parent].children.push_back(index);
    t.byPath.emplace("/" + path, index);
    timed.push_back(false);
    return index;
  }
};

}  // namespace

Tree BuildTree(const std::vector<archive::ArchiveEntry>& members) {
  Tree t;
  Node root;
  root.folder = true;
  t.nodes.push_back(root);
  t.byPath.emplace("/", 0);
  // timed starts with one entry for the root, matching nodes.
  Builder b{t, {false}};

  std::vector<MemberPath> paths;
  paths.reserve(members.size());
  std::unordered_set<std::string> folders;
  for (const archive::ArchiveEntry& m : members) {
    paths.push_back(PathOf(m.name));
    const MemberPath& p = paths.back();
    // A file "a/b/c" adds "a" and "a/b"; a folder entry "a/b/" also adds "a/b" itself.
    for (size_t k = 1; k < p.parts.size() + (p.folder ? 1 : 0); k++) folders.insert(p.Joined(k));
  }

  // Folders first, so that a file never takes a folder's path.
  for (size_t i = 0; i < members.size(); i++) {
    const MemberPath& p = paths[i];
    if (!p.folder) continue;
    const uint32_t index = b.Folder(p.Joined(p.parts.size()));
    // Only the first entry for a folder path sets its time; later duplicates are ignored.
    if (!b.timed[index]) {
      t.nodes[index].mtime = TimeOf(members[i]);
      b.timed[index] = true;
    }
  }

  std::unordered_set<std::string> files;
  for (size_t i = 0; i < members.size(); i++) {
    const MemberPath& p = paths[i];
    if (p.folder) continue;
    // A file with no parts left is not shown and is recorded with an empty path.
    if (p.parts.empty()) {
      t.renamed.push_back({i, ""});
      continue;
    }
    std::string path = p.Joined(p.parts.size());
    bool renamed = !p.clean;
    // Members "a" and "a/x" make "a" a folder, so the file becomes "a~2", or "a~3" if that is
    // taken too.
    if (folders.count(path) || files.count(path)) {
      renamed = true;
      for (uint64_t n = 2;; n++) {
        std::string candidate = path + "~" + std::to_string(n);
        if (!folders.count(candidate) && !files.count(candidate)) {
          path = std::move(candidate);
          break;
        }
      }
    }
    files.insert(path);
    if (renamed) t.renamed.push_back({i, path});
    const size_t slash = path.rfind('/');
    Node n;
    n.name = slash == std::string::npos ? path : path.substr(slash + 1);
    n.parent = b.Folder(slash == std::string::npos ? std::string() : path.substr(0, slash));
    n.member = i;
    n.size = members[i].uncompressedSize;
    n.mtime = TimeOf(members[i]);
    b.Add(std::move(n), path);
  }

  // A folder without an entry of its own is as new as the newest thing in it.
  // Children come after their folder, so one pass from the end sees them all.
  for (size_t k = t.nodes.size(); k-- > 1;) {
    Node& parent = t.nodes[t.nodes[k].parent];
    // The root is index 0 and is never timed, so it ends with the newest time of all.
    if (!b.timed[t.nodes[k].parent]) parent.mtime = std::max(parent.mtime, t.nodes[k].mtime);
  }
  for (Node& n : t.nodes)
    std::sort(n.children.begin(), n.children.end(),
              [&](uint32_t x, uint32_t y) { return t.nodes[x].name < t.nodes[y].name; });
  return t;
}

// Keys carry a leading "/", so "a/b" or "/a/" find nothing; the pointer stays valid only while the
// tree is unchanged.
const Node* Lookup(const Tree& t, std::string_view path) {
  const auto at = t.byPath.find(std::string(path));
  return at == t.byPath.end() ? nullptr : &t.nodes[at->second];
}

}  // namespace mount
