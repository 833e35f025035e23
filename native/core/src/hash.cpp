/*
 * Computes SipHash-1-3 over a byte range, keyed by two 64-bit words. The key seeds the four state
 * words of SipState. compress absorbs each 8-byte little-endian block with one round, and finish
 * applies three rounds and folds the words together. The last block carries the tail bytes plus
 * the length mod 256 in its top byte. identifier_hash hashes a string followed by one 0xFF byte
 * through the same path without copying, and returns the result as a signed value.
 */
#include "velto/core/hash.hpp"

#include <bit>
#include <cstring>

namespace agents_core {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  // One add-rotate-xor round over the four words; compress calls it once per block, and finish
  // calls it three times.
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // XOR of 0xff into v2 marks finalization before the three closing rounds.
  std::uint64_t finish() noexcept {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// memcpy reads an unaligned block, and the swap on big-endian hosts gives the same block value on
// every host, so hashes do not depend on byte order.
std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

// Hashes data[0..len), followed by one 0xFF byte when `terminated`, without
// copying the input.
std::uint64_t sip13(const unsigned char* p, std::size_t len, bool terminated, std::uint64_t k0,
                    std::uint64_t k1) noexcept {
  SipState s(k0, k1);
  // end stops at the last multiple of 8; for len 10, one full block is compressed and rest is 2.
  const unsigned char* end = p + (len & ~std::size_t{7});
  for (; p != end; p += 8) s.compress(load_le64(p));
  const std::size_t rest = len & 7;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < rest; ++i) last |= std::uint64_t{p[i]} << (8 * i);
  // For len 10 the 0xFF lands in byte 2 of last, and total becomes 11. When rest is 7, the 0xFF
  // fills byte 7, so that block is compressed and the length goes into a fresh block of its own.
  if (terminated) {
    last |= std::uint64_t{0xFF} << (8 * rest);
    if (rest == 7) {  // the terminator completes this block
      s.compress(last);
      last = 0;
    }
  }
  const std::size_t total = len + (terminated ? 1 : 0);
  // Only the low 8 bits of the length are kept, placed in the top byte of the final block.
  s.compress(last | (std::uint64_t{total & 0xFF} << 56));
  return s.finish();
}

}  // namespace

std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0,
                        std::uint64_t k1) noexcept {
  return sip13(static_cast<const unsigned char*>(data), len, false, k0, k1);
}

std::int64_t identifier_hash(std::string_view text) noexcept {
  const auto h = static_cast<std::int64_t>(
      sip13(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true, 0, 0));
  // -1 is replaced by -2, so the result is never -1.
  return h == -1 ? -2 : h;
}

}  // namespace agents_core
