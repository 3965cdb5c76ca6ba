/*
 * Packs seek points into three 64-bit words, keeps them in fixed-size chunks and reads them back
 * through PointList views that share one store. PackingSink appends a file's points with info
 * offsets shifted by the file's start; Item undoes that shift by searching the file starts. A
 * point that does not fit becomes all ones, whose position then reads as 2^48 - 1, above any
 * packed one. CheckTable maps a member offset to the CRC-checked piece that holds it.
 */
#include "reader/point_list.h"

#include <algorithm>

namespace reader {

namespace {
constexpr uint64_t kLimit = uint64_t{1} << 48;
}  // namespace

bool Packs(const seek::SeekPoint& p, uint64_t infoOffset) {
  // Point recovers windowPos as position % kWindowSize, which gives the originals back only when
  // uncompressedPos is a multiple of kWindowSize.
  return p.Position() < kLimit && p.compressedPos < kLimit && infoOffset < kLimit && p.seekInfoSize <= UINT16_MAX &&
         p.bitCount <= 15 && p.bitBuffer < (uint32_t{1} << 15) && p.windowPos < seek::kWindowSize &&
         p.uncompressedPos % seek::kWindowSize == 0;
}

PackedPoint Pack(const seek::SeekPoint& p, uint64_t infoOffset) {
  if (!Packs(p, infoOffset)) return {{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}};
  return {{p.Position() | uint64_t{p.seekInfoSize} << 48, p.compressedPos | uint64_t{p.bitBuffer} << 48,
           infoOffset | uint64_t{p.bitCount} << 48}};
}

bool Unpacked(const PackedPoint& p) { return p.w[0] == ~uint64_t{0}; }

void PointStore::push_back(const PackedPoint& p) {
  // A new chunk of 65536 points is allocated each time size_ reaches a multiple of that; existing
  // points never move.
  if ((size_ >> kChunkBits) == chunks_.size()) chunks_.emplace_back(new PackedPoint[kChunkMask + 1]);
  (*this)[size_++] = p;
}

void PointStore::Truncate(size_t n) {
  if (n >= size_) return;
  size_ = n;
  // Keeps only the chunks holding the first n points: n = 65537 keeps 2.
  chunks_.resize((n + kChunkMask) >> kChunkBits);
}

PointList::PointList(std::shared_ptr<const PointStore> store, size_t first, size_t count,
                     std::shared_ptr<const FileStarts> starts)
    : store_(std::move(store)), first_(first), count_(count), starts_(std::move(starts)) {}

uint64_t PointList::BitOffset(size_t i) const {
  const PackedPoint& p = At(i);
  // Byte position times 8 less the bits still in the bit buffer: compressedPos 100 with bitCount 3
  // gives 797.
  return (p.w[1] & kLow48) * 8 - ((p.w[2] >> 48) & 0xF);
}

seek::SeekPoint PointList::Point(size_t i) const {
  const PackedPoint& p = At(i);
  seek::SeekPoint r;
  const uint64_t position = p.w[0] & kLow48;
  r.windowPos = static_cast<uint16_t>(position % seek::kWindowSize);
  r.uncompressedPos = position - r.windowPos;
  r.seekInfoSize = static_cast<uint32_t>(p.w[0] >> 48);
  r.compressedPos = p.w[1] & kLow48;
  r.bitBuffer = static_cast<uint32_t>((p.w[1] >> 48) & 0x7FFF);
  r.bitCount = static_cast<uint8_t>((p.w[2] >> 48) & 0xF);
  return r;
}

seek::SeekPointItem PointList::Item(size_t i) const {
  seek::SeekPointItem item;
  item.point = Point(i);
  const uint64_t offset = At(i).w[2] & kLow48;
  // The info lies in the last file starting at or before offset: starts {0, 5000} and offset 5200
  // give file 1, infoOffset 200.
  const auto after = std::upper_bound(starts_->begin(), starts_->end(), offset);
  const size_t file = static_cast<size_t>(after - starts_->begin()) - 1;
  item.file = file;
  item.infoOffset = offset - (*starts_)[file];
  return item;
}

size_t PointList::Nearest(uint64_t offset) const {
  size_t lo = 0, hi = count_;  // the first point past `offset` lies in [lo, hi]
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (Position(mid) <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Positions {0, 65536} and offset 70000 end with lo 2, so point 1.
  return lo == 0 ? npos : lo - 1;
}

bool CheckTable::Build(std::vector<uint64_t> cuts, std::vector<uint32_t> crcs, uint32_t block, uint64_t size) {
  if (block == 0) return false;
  first_.clear();
  uint64_t from = 0, count = 0;
  // Each stretch between cuts, the first from 0, the last to size, takes ceil(length / block)
  // pieces: cuts {100}, size 250, block 64 give 2 and 3 pieces, first_ {0, 2}, five CRCs needed.
  for (size_t k = 0; k <= cuts.size(); k++) {
    const uint64_t to = k < cuts.size() ? cuts[k] : size;
    if (to < from) return false;
    first_.push_back(count);
    count += (to - from + block - 1) / block;
    from = to;
  }
  if (count != crcs.size()) return false;
  cuts_ = std::move(cuts);
  crcs_ = std::move(crcs);
  block_ = block;
  size_ = size;
  return true;
}

CheckTable::Piece CheckTable::PieceAt(uint64_t offset) const {
  // s counts cuts at or below offset, which is the stretch index; with the example above, offset
  // 230 gives s 1, j 2, piece 4 covering [228, 250).
  const size_t s = static_cast<size_t>(std::upper_bound(cuts_.begin(), cuts_.end(), offset) - cuts_.begin());
  const uint64_t start = s ? cuts_[s - 1] : 0;
  const uint64_t end = s < cuts_.size() ? cuts_[s] : size_;
  const uint64_t j = (offset - start) / block_;
  Piece p;
  p.index = static_cast<size_t>(first_[s] + j);
  p.from = start + j * block_;
  p.to = std::min(p.from + block_, end);
  p.crc = crcs_[p.index];
  return p;
}

void PackingSink::Add(const seek::SeekPointItem& item) {
  store_.push_back(Pack(item.point, fileStart_ + item.infoOffset));
}

// Counts only this sink's points, those added after base_, the store's size when the sink was
// made.
void PackingSink::Truncate(uint64_t count) { store_.Truncate(base_ + static_cast<size_t>(count)); }

}  // namespace reader
