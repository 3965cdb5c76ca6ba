// The folders and files a mount shows for an archive's members.
//
// A member's name is split at "/"; a trailing "/" makes it a folder entry.
// Names that cannot be a path as they stand are shown under a safe one, the
// same for the same archive every time:
// - empty parts (a leading "/", "a//b"), "." and ".." are dropped, and a
//   NUL byte becomes "_", so nothing can reach outside the mount point;
// - a file whose path is also a folder (another member lies below it), or a
//   path an earlier member already has, gets "~N" added, N the first number
//   from 2 on that is free;
// - a file with no part left ("..", "/") is left out.
// Folders that only appear as prefixes of member paths are made too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"

namespace mount {

constexpr size_t kNoMember = SIZE_MAX;

struct Node {
  std::string name;  // in its folder; empty for the root
  bool folder = false;
  size_t member = kNoMember;  // index in the member list, for a file
  uint64_t size = 0;
  int64_t mtime = 0;              // seconds since the epoch
  uint32_t parent = 0;
  std::vector<uint32_t> children;  // folders only, sorted by name
  uint32_t subfolders = 0;
};

// A member not shown under its own name.
struct Renamed {
  size_t member;
  std::string shownAs;  // the path in the mount, without a leading "/"; empty when left out
};

struct Tree {
  std::vector<Node> nodes;                            // nodes[0] is the root
  std::unordered_map<std::string, uint32_t> byPath;  // "/a/b", and "/" for the root
  std::vector<Renamed> renamed;                       // in member order
};

Tree BuildTree(const std::vector<archive::ArchiveEntry>& members);

// The node at a path as FUSE gives it ("/", "/a/b"), or null.
const Node* Lookup(const Tree& t, std::string_view path);

}  // namespace mount
