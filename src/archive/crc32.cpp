#include "archive/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SEEKOPT_CRC_CLMUL 1
#endif

namespace archive {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the register
// after b and k zero bytes, for eight bytes at a time.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t c = b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (c & 1 ? kPolynomial : 0);
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; k++)
    for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}
constexpr auto kTables = MakeTables();

// On the register (not inverted).
uint32_t TableUpdate(uint32_t c, const uint8_t* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian hosts (the engine asks for no other)
    w ^= c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; n > 0; p++, n--) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return c;
}

#ifdef SEEKOPT_CRC_CLMUL
#define SEEKOPT_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define SEEKOPT_VPCLMUL_TARGET __attribute__((target("pclmul,sse4.1,avx512f,vpclmulqdq")))

// Folding with carry-less multiplication, on the register. A 128-bit lane
// is folded D bits on by multiplying its halves by x^(D+32) and x^(D-32)
// mod P(x) (bit-reflected, shifted by one) and adding the next 16 bytes:
// Fold(D) below. At the end one lane is folded to 64 bits and
// Barrett-reduced with P(x) and floor(x^64 / P(x)).
constexpr uint64_t FoldConstant(uint32_t n) {
  uint64_t r = 1;  // x^n mod P(x), P(x) = 0x104C11DB7
  for (uint32_t i = 0; i < n; i++) {
    r <<= 1;
    if (r >> 32) r ^= 0x104C11DB7;
  }
  uint64_t reflected = 0;
  for (int i = 0; i < 32; i++)
    if (r >> i & 1) reflected |= uint64_t{1} << (31 - i);
  return reflected << 1;
}
struct Fold {
  uint64_t low, high;
};
constexpr Fold FoldBy(uint32_t bits) { return {FoldConstant(bits + 32), FoldConstant(bits - 32)}; }
static_assert(FoldBy(128).low == 0x1751997d0 && FoldBy(128).high == 0x0ccaa009e);

SEEKOPT_CLMUL_TARGET inline __m128i Constants(Fold f) {
  return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

// One lane folded onto `next`.
SEEKOPT_CLMUL_TARGET inline __m128i Fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The rest, 16 bytes at a time (n a multiple of 16), then down to 32 bits.
SEEKOPT_CLMUL_TARGET uint32_t FoldRest(__m128i x1, const uint8_t* p, size_t n) {
  const __m128i k128 = Constants(FoldBy(128));
  const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(FoldConstant(64)));
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold16(x1, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  __m128i x2 = _mm_clmulepi64_si128(x1, k128, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Four lanes 64 bytes on at a time; n a multiple of 16, at least 64.
SEEKOPT_CLMUL_TARGET uint32_t ClmulUpdate(uint32_t c, const uint8_t* p, size_t n) {
  const __m128i k512 = Constants(FoldBy(512)), k128 = Constants(FoldBy(128));
  __m128i x[4];
  for (int i = 0; i < 4; i++) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(c)));
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64)
    for (int i = 0; i < 4; i++) x[i] = Fold16(x[i], k512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
  __m128i one = x[0];
  for (int i = 1; i < 4; i++) one = Fold16(one, k128, x[i]);
  return FoldRest(one, p, n);
}

// Sixteen lanes in four 512-bit registers, 256 bytes on at a time; n a
// multiple of 16, at least 256.
SEEKOPT_VPCLMUL_TARGET inline __m512i Fold64(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

SEEKOPT_VPCLMUL_TARGET __m512i Constants4(Fold f) {
  const auto lo = static_cast<long long>(f.low), hi = static_cast<long long>(f.high);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

SEEKOPT_VPCLMUL_TARGET uint32_t VpclmulUpdate(uint32_t c, const uint8_t* p, size_t n) {
  const __m512i k2048 = Constants4(FoldBy(2048)), k512 = Constants4(FoldBy(512));
  __m512i z[4];
  for (int i = 0; i < 4; i++) z[i] = _mm512_loadu_si512(p + 64 * i);
  z[0] = _mm512_xor_si512(z[0], _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  for (p += 256, n -= 256; n >= 256; p += 256, n -= 256)
    for (int i = 0; i < 4; i++) z[i] = Fold64(z[i], k2048, _mm512_loadu_si512(p + 64 * i));
  __m512i a = z[0];
  for (int i = 1; i < 4; i++) a = Fold64(a, k512, z[i]);
  // Its four lanes onto the last: 384, 256 and 128 bits on. (Through
  // memory: GCC 12 warns falsely on the intrinsics that take a lane out.)
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, a);
  __m128i one = lanes[3];
  one = Fold16(lanes[0], Constants(FoldBy(384)), one);
  one = Fold16(lanes[1], Constants(FoldBy(256)), one);
  one = Fold16(lanes[2], Constants(FoldBy(128)), one);
  return FoldRest(one, p, n);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

bool HaveVpclmul() {
  static const bool have = HaveClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return have;
}
#endif

}  // namespace

uint32_t Crc32Table(uint32_t crc, const void* data, size_t n) {
  return ~TableUpdate(~crc, static_cast<const uint8_t*>(data), n);
}

namespace {

uint32_t Update(uint32_t crc, const void* data, size_t n, bool wide) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
#ifdef SEEKOPT_CRC_CLMUL
  if (n >= 64 && HaveClmul()) {
    const size_t folded = n & ~size_t{15};
    c = wide && folded >= 256 && HaveVpclmul() ? VpclmulUpdate(c, p, folded) : ClmulUpdate(c, p, folded);
    p += folded;
    n -= folded;
  }
#else
  (void)wide;
#endif
  return ~TableUpdate(c, p, n);
}

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t n) { return Update(crc, data, n, true); }

uint32_t Crc32Fold64(uint32_t crc, const void* data, size_t n) { return Update(crc, data, n, false); }

}  // namespace archive
