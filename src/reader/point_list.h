// The seek points a reader resumes at, packed in 24 bytes each and shared:
// readers of one member (the mount's open files) hold one list between
// them, and the members of one OMZ file share the points it was read into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "seek/seek.h"

namespace reader {

// A seek point with where its seek info lies. The info's offset counts
// across the reader's OMZ files laid end to end, so no field names the file.
//   w[0]  position (48 bits), seekInfoSize (16)
//   w[1]  compressedPos (48), bitBuffer (15)
//   w[2]  info offset (48), bitCount (4)
struct PackedPoint {
  uint64_t w[3];
};
static_assert(sizeof(PackedPoint) == 24);

// Where each OMZ file's bytes begin when they are laid end to end.
using FileStarts = std::vector<uint64_t>;

// Packed points in chunks of fixed size, so that a list of millions never
// needs a block twice its size to grow in, nor a copy to shrink.
class PointStore {
 public:
  size_t size() const { return size_; }
  const PackedPoint& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & kChunkMask]; }
  PackedPoint& operator[](size_t i) { return chunks_[i >> kChunkBits][i & kChunkMask]; }
  void push_back(const PackedPoint& p);
  // Keeps the first n points.
  void Truncate(size_t n);

 private:
  static constexpr size_t kChunkBits = 16;
  static constexpr size_t kChunkMask = (size_t{1} << kChunkBits) - 1;
  std::vector<std::unique_ptr<PackedPoint[]>> chunks_;
  size_t size_ = 0;
};

// What packs: positions and offsets below 2^48, a seek info below 64 KiB, a
// bit state of at most 15 bits.
bool Packs(const seek::SeekPoint& p, uint64_t infoOffset);
// A point that does not pack is stored as all ones: Unpacked.
PackedPoint Pack(const seek::SeekPoint& p, uint64_t infoOffset);
bool Unpacked(const PackedPoint& p);

// An OMZ 2 section's check blocks: the member cut at its start, at every
// point of the section and at its end, each stretch in pieces of `block`
// bytes, and the CRC-32 of each piece. A read through such a section
// returns bytes only of pieces whose CRC-32 it has checked.
class CheckTable {
 public:
  // False when the table does not fit the positions (a damaged section).
  bool Build(std::vector<uint64_t> cuts, std::vector<uint32_t> crcs, uint32_t block, uint64_t size);
  // The piece that holds `offset` (below the member's size).
  struct Piece {
    size_t index;
    uint64_t from, to;
    uint32_t crc;
  };
  Piece PieceAt(uint64_t offset) const;

 private:
  std::vector<uint64_t> cuts_;   // the section's point positions, in order
  std::vector<uint64_t> first_;  // the index of each stretch's first piece
  std::vector<uint32_t> crcs_;
  uint32_t block_ = 0;
  uint64_t size_ = 0;
};

class PointList {
 public:
  PointList() = default;
  // Points [first, first + count) of `store`, whose info offsets count
  // from `starts`.
  PointList(std::shared_ptr<const PointStore> store, size_t first, size_t count,
            std::shared_ptr<const FileStarts> starts);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  uint64_t Position(size_t i) const { return At(i).w[0] & kLow48; }
  // Whether the point was packed whole (see Packs); the others read as
  // lying beyond every member.
  bool Fits(size_t i) const { return !Unpacked(At(i)); }
  uint64_t BitOffset(size_t i) const;
  seek::SeekPoint Point(size_t i) const;
  // The point as the seek layer lists it: which OMZ file holds its seek
  // info, and where.
  seek::SeekPointItem Item(size_t i) const;

  // The last point at or before `offset`, or npos.
  static constexpr size_t npos = SIZE_MAX;
  size_t Nearest(uint64_t offset) const;

  // The check blocks of the OMZ 2 section the points come from, or null.
  const CheckTable* Checks() const { return checks_.get(); }
  void SetChecks(std::shared_ptr<const CheckTable> checks) { checks_ = std::move(checks); }

 private:
  static constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
  const PackedPoint& At(size_t i) const { return (*store_)[first_ + i]; }

  std::shared_ptr<const PointStore> store_;
  size_t first_ = 0;
  size_t count_ = 0;
  std::shared_ptr<const FileStarts> starts_;
  std::shared_ptr<const CheckTable> checks_;
};

// Takes the points of an OMZ file's walk (seek::OmzPointSink) into a packed
// store, their info offsets counted from `fileStart`. A point that does not
// pack is kept as one that cannot belong to its member.
class PackingSink final : public seek::OmzPointSink {
 public:
  PackingSink(PointStore& store, uint64_t fileStart) : store_(store), fileStart_(fileStart) {}
  void Add(const seek::SeekPointItem& item) override;
  uint64_t Count() const override { return store_.size() - base_; }
  void Truncate(uint64_t count) override;

 private:
  PointStore& store_;
  size_t base_ = store_.size();
  uint64_t fileStart_;
};

}  // namespace reader
