// ZIP archives built by the tests: local headers with the sizes where each
// kind of writer puts them, data descriptors, ZIP64 fields, a central
// directory and end record (or none), bytes in front.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/deflate_streams.h"

namespace testing_support {

enum class ZipSizes {
  InHeader,              // sizes in the local header
  Descriptor,            // zero sizes, data descriptor with signature
  DescriptorNoSig,       // the same without the descriptor's signature
  Zip64,                 // 0xFFFFFFFF in the header, real sizes in a ZIP64 extra field
  Zip64Descriptor,       // ZIP64 extra field and a 64-bit data descriptor with signature
  Zip64DescriptorNoSig,
  WideDescriptor,        // 64-bit data descriptor with signature, no ZIP64 extra field
};

struct ZipMember {
  std::string name;
  Bytes content;
  uint16_t method = 8;  // 8: deflated by zlib with `options`; anything else stored as it is
  DeflateOptions options = {};
  ZipSizes sizes = ZipSizes::InHeader;
  Bytes extra = {};                    // local extra field besides the ZIP64 one
  uint64_t claimedUncompressed = 0;    // overrides the true size when set
  bool utf8Name = false;               // flag bit 11
  bool encrypted = false;              // flag bit 0 only: the data stays as it is
  // A member too large to hold decoded: its deflate stream as it is, with
  // the CRC-32 and size of what it decodes to (content is not used).
  const Bytes* stream = nullptr;
  uint32_t streamCrc = 0;
  uint64_t streamSize = 0;
};

struct ZipLayout {
  Bytes prefix = {};         // bytes in front of the first header (a stub)
  bool central = true;       // central directory and end record
  bool zip64End = false;     // ZIP64 end record and locator, 32-bit fields marked
  bool central64 = false;    // central sizes and offsets moved to ZIP64 extra fields
};

struct BuiltZip {
  Bytes bytes;
  std::vector<Bytes> streams;           // each member's data as stored
  std::vector<uint64_t> dataOffsets;    // of each member's first data byte
  std::vector<uint64_t> headerOffsets;  // of each member's local header
};

BuiltZip BuildZip(const std::vector<ZipMember>& members, const ZipLayout& layout = {});

// Text that deflates into several blocks.
ZipMember ManyBlocks(const std::string& name, size_t size, uint32_t seed, size_t flushEvery);

}  // namespace testing_support
