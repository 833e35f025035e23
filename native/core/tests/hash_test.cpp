#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "velto/core/hash.hpp"

namespace agents_core {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

TEST(IdentifierHash, KnownValues) {
  EXPECT_EQ(identifier_hash("abc"), -1222198482973350627);
  EXPECT_EQ(identifier_hash(""), 3476900567878811119);
}

// Reference values: CPython 3.11 hashes bytes with SipHash-1-3. With
// PYTHONHASHSEED=0 the key is zero; with PYTHONHASHSEED=1 it is the one below.
// hash(bytes(range(n))) for n = 1..17 covers every tail length and a second
// full block.
constexpr std::uint64_t kZeroKey[] = {
    7541581120933061747u,  75343234424780393u,    5569996484167262381u,  8990380680374275517u,
    6538700447601091189u,  16411785027166084315u, 3389392686435873370u,  16921169381604339434u,
    8471974163824919394u,  12654965034304477725u, 18331003481413385471u, 12014184315100324290u,
    11587535417075797517u, 9189037121149337191u,  17514137373579004394u, 9904005486622393783u,
    5225236159122152477u};
constexpr std::uint64_t kSeedOneKey[] = {
    17065235956288562361u, 13778216734218803557u, 10185770901618534488u, 10847538182022412054u,
    13536196910586281321u, 12069376098169706766u, 18236736804435172831u, 13886132150625426689u,
    2344715530062788472u,  13373729000518474108u, 5593126494576735521u,  11171056205116425389u,
    8473310310358233490u,  4209560887264610402u,  18052565166098840147u, 1362851826532315138u,
    11482969739465166975u};

TEST(SipHash13, MatchesReferenceForEveryTailLength) {
  for (std::size_t n = 1; n <= 17; ++n) {
    const std::string msg = counting_bytes(n);
    EXPECT_EQ(siphash13(msg.data(), n), kZeroKey[n - 1]) << n;
    EXPECT_EQ(siphash13(msg.data(), n, 0xaed66ce184be2329u, 0xebe9bbf1f1499052u), kSeedOneKey[n - 1])
        << n;
  }
}

TEST(IdentifierHash, EqualsSipHashOfTextAndTerminator) {
  // The terminator is fed without copying the text; check it against the
  // plain hash of the concatenation around every block boundary.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text = counting_bytes(n);
    const std::string with_ff = text + '\xff';
    const auto expected = static_cast<std::int64_t>(siphash13(with_ff.data(), with_ff.size()));
    EXPECT_EQ(identifier_hash(text), expected == -1 ? -2 : expected) << n;
  }
}

}  // namespace
}  // namespace agents_core
