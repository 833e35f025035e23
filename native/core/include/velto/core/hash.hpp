#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace agents_core {

// SipHash-1-3 (one compression round per block, three finalisation rounds)
// with the 128-bit key k0, k1.
std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0) noexcept;

// Hash of an identifier text: SipHash-1-3 with the zero key over the bytes
// followed by one 0xFF byte, as a signed value; -1 becomes -2. It depends on
// the text only (same in every process). "abc" -> -1222198482973350627.
std::int64_t identifier_hash(std::string_view text) noexcept;

}  // namespace agents_core
