/*
 * Assembles a ZIP archive in memory from test members. For each member, a local header, extra
 * field, data and optional data descriptor are appended to the output, while its central header is
 * built in a separate buffer. After all members come the central directory, an optional ZIP64 end
 * record and locator, and then the end record with a comment. Each header offset, data offset and
 * member's stored bytes are returned with the archive so tests can check against them. With
 * layout.central off, only the prefix and local entries are produced.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include "support/little_endian.h"

namespace testing_support {

BuiltZip BuildZip(const std::vector<ZipMember>& members, const ZipLayout& layout) {
  BuiltZip b;
  Bytes& z = b.bytes;
  z = layout.prefix;
  Bytes central;
  for (const ZipMember& m : members) {
    // Data is the given stream when set, otherwise the content deflated with zlib for method 8,
    // otherwise the content unchanged.
    Bytes data = m.stream ? *m.stream : m.method == 8 ? Deflate(m.content, m.options) : m.content;
    const auto crc = m.stream ? m.streamCrc
                              : static_cast<uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size())));
    // A nonzero claimedUncompressed replaces the real size everywhere it is written, so tests can
    // make headers and descriptor state a false size.
    const uint64_t usize = m.claimedUncompressed ? m.claimedUncompressed : m.stream ? m.streamSize : m.content.size();
    const uint64_t csize = data.size();
    // Every mode except InHeader and Zip64 writes zeros for the CRC and sizes in the local header
    // and adds a descriptor after the data; for example, Zip64Descriptor is descriptor, zip64,
    // wide and signed.
    const bool descriptor = m.sizes != ZipSizes::InHeader && m.sizes != ZipSizes::Zip64;
    const bool zip64 =
        m.sizes == ZipSizes::Zip64 || m.sizes == ZipSizes::Zip64Descriptor || m.sizes == ZipSizes::Zip64DescriptorNoSig;
    const bool wide = zip64 || m.sizes == ZipSizes::WideDescriptor;
    const bool signature =
        m.sizes == ZipSizes::Descriptor || m.sizes == ZipSizes::Zip64Descriptor || m.sizes == ZipSizes::WideDescriptor;
    const uint16_t flags = (descriptor ? 0x0008 : 0) | (m.utf8Name ? 0x0800 : 0) | (m.encrypted ? 0x0001 : 0);
    Bytes extra;
    // The local ZIP64 field (id 1, 16 bytes) holds both sizes, or zeros when a descriptor carries
    // them.
    if (zip64) {
      Put16(extra, 1);
      Put16(extra, 16);
      Put64(extra, descriptor ? 0 : usize);
      Put64(extra, descriptor ? 0 : csize);
    }
    PutBytes(extra, m.extra);

    // Taken before the header is written, so it points at the local signature; it is reused in the
    // central header and its ZIP64 field.
    const uint64_t offset = z.size();
    b.headerOffsets.push_back(offset);
    Put32(z, 0x04034b50);
    Put16(z, zip64 ? 45 : 20);
    Put16(z, flags);
    Put16(z, m.method);
    Put32(z, 0x5A215C00);  // 2025-01-01 11:32
    Put32(z, descriptor ? 0 : crc);
    Put32(z, zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<uint32_t>(csize));
    Put32(z, zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<uint32_t>(usize));
    Put16(z, static_cast<uint32_t>(m.name.size()));
    Put16(z, static_cast<uint32_t>(extra.size()));
    PutBytes(z, m.name);
    PutBytes(z, extra);
    b.dataOffsets.push_back(z.size());
    PutBytes(z, data);
    if (descriptor) {
      if (signature) Put32(z, 0x08074b50);
      Put32(z, crc);
      if (wide) {
        Put64(z, csize);
        Put64(z, usize);
      } else {
        Put32(z, static_cast<uint32_t>(csize));
        Put32(z, static_cast<uint32_t>(usize));
      }
    }

    // Values of 4 GiB or more are marked in the central header, as a writer
    // marks them, and given in its ZIP64 extra field.
    const bool mark = layout.central64 || usize >= 0xFFFFFFFF || csize >= 0xFFFFFFFF;
    Bytes cextra;
    // Whenever anything is marked, all three values go into the 24-byte field, each 32-bit one
    // then reading 0xFFFFFFFF.
    if (mark) {
      Put16(cextra, 1);
      Put16(cextra, 24);
      Put64(cextra, usize);
      Put64(cextra, csize);
      Put64(cextra, offset);
    }
    Put32(central, 0x02014b50);
    Put16(central, 0x031E);  // made by: Unix
    Put16(central, zip64 ? 45 : 20);
    Put16(central, flags);
    Put16(central, m.method);
    Put32(central, 0x5A215C00);
    Put32(central, crc);
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(csize));
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(usize));
    Put16(central, static_cast<uint32_t>(m.name.size()));
    Put16(central, static_cast<uint32_t>(cextra.size()));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, mark ? 0xFFFFFFFF : static_cast<uint32_t>(offset));
    PutBytes(central, m.name);
    PutBytes(central, cextra);
    b.streams.push_back(std::move(data));
  }
  // Without a central directory, the central headers built above are dropped.
  if (!layout.central) return b;

  const uint64_t cdOffset = z.size();
  PutBytes(z, central);
  if (layout.zip64End) {
    const uint64_t end64 = z.size();
    Put32(z, 0x06064b50);
    // 44 is the size of the rest of this record after its signature and this size field.
    Put64(z, 44);
    Put16(z, 45);
    Put16(z, 45);
    Put32(z, 0);
    Put32(z, 0);
    Put64(z, members.size());
    Put64(z, members.size());
    Put64(z, central.size());
    Put64(z, cdOffset);
    // The locator that follows points back at end64, where the ZIP64 end record starts.
    Put32(z, 0x07064b50);
    Put32(z, 0);
    Put64(z, end64);
    Put32(z, 1);
  }
  const bool mark = layout.zip64End;
  Put32(z, 0x06054b50);
  Put32(z, 0);
  Put16(z, mark ? 0xFFFF : static_cast<uint32_t>(members.size()));
  Put16(z, mark ? 0xFFFF : static_cast<uint32_t>(members.size()));
  Put32(z, mark ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  Put32(z, mark ? 0xFFFFFFFF : static_cast<uint32_t>(cdOffset));
  // The comment contains the end record's signature bytes, so that signature occurs again after
  // the real end record starts.
  const std::string comment = "made by the tests, PK\x05\x06 inside";
  Put16(z, static_cast<uint32_t>(comment.size()));
  PutBytes(z, comment);
  return b;
}

ZipMember ManyBlocks(const std::string& name, size_t size, uint32_t seed, size_t flushEvery) {
  ZipMember m{name, TextData(size, seed)};
  m.options.flushEvery = flushEvery;
  return m;
}

}  // namespace testing_support
