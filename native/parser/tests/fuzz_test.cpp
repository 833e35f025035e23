// Seeded random-input runs, each bounded in time: the incremental partial
// reader against the plain algorithm, the indexed XmlParser against a direct
// search, and the JSON reader, XmlParser and YamlParser on arbitrary bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "velto/json/json.hpp"
#include "velto/parser/basic.hpp"
#include "velto/parser/streaming.hpp"
#include "velto/parser/text.hpp"

namespace velto::parser {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `round(rng)` until the budget is spent (and at least `min_rounds`).
template <class F>
void for_a_while(std::uint32_t seed, int min_rounds, F&& round) {
  // The fixed seed makes each round's input the same from run to run; only how many rounds follow
  // min_rounds depends on speed.
  std::mt19937 rng(seed);
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  // At least min_rounds run even past the deadline, and the loop stops at the first failure, so
  // one bad input is reported once.
  for (int i = 0; i < min_rounds || Clock::now() < deadline; ++i) {
    round(rng);
    if (::testing::Test::HasFailure()) return;
  }
}

// n must be at least 1, and every caller here passes a size above zero.
std::size_t pick(std::mt19937& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

// A random JSON document (valid, or made invalid by a later mutation).
void random_value(std::mt19937& rng, std::string& out, int depth) {
  // These include escaped quotes and backslashes, a surrogate pair, brackets inside a string,
  // multi-byte bytes inside a string and a minus zero. They reach the scan's string tracking and
  // the grammar's escape and number states.
  static const char* scalars[] = {"0", "-12", "3.5e-2", "1E+3", "true", "false", "null", "\"\"",
                                  "\"a\\\"b\"", "\"x\\\\\"", "\"\\u00e9\\ud83d\\ude00\"", "\"{[}]\"",
                                  "\"\xC3\xA9\xE2\x80\xA8\"", "18446744073709551616", "-0"};
  // Past depth 6 only scalars are drawn; otherwise scalars, arrays and objects come up with odds
  // 2:1:1.
  const std::size_t kind = depth > 6 ? 0 : pick(rng, 4);
  static const char* spaces[] = {"", "", " ", "\n", "\t ", "\r\n"};
  auto ws = [&] { out += spaces[pick(rng, 6)]; };
  if (kind == 0 || kind == 1) {
    out += scalars[pick(rng, std::size(scalars))];
  } else if (kind == 2) {
    out += '[';
    const std::size_t n = pick(rng, 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      ws();
      random_value(rng, out, depth + 1);
      ws();
    }
    out += ']';
  } else {
    out += '{';
    const std::size_t n = pick(rng, 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      ws();
      // Only three key names, so objects often repeat a key.
      out += "\"k" + std::to_string(pick(rng, 3)) + "\"";
      ws();
      out += ':';
      ws();
      random_value(rng, out, depth + 1);
    }
    ws();
    out += '}';
  }
}

std::string random_document(std::mt19937& rng) {
  static const char* around[] = {"", "", " ", "\xC2\xA0", "\n\xE3\x80\x80", " tail", " {\"b\":", "]", " [1]"};
  // One document in four gets leading text. Every document gets a trailing pick that may be empty,
  // white space, a word, an unclosed object or a stray ']'.
  std::string doc = pick(rng, 4) == 0 ? around[pick(rng, std::size(around))] : "";
  random_value(rng, doc, 0);
  doc += around[pick(rng, std::size(around))];
  // Sometimes a mutation: a byte dropped, doubled or replaced.
  static const char noise[] = "{}[]\",:\\ 0e.-tu\xC2\xA0x";
  // The body runs at most once, and only when the first pick is 0 (one time in three) on non-empty
  // text, since the update sets m to 1.
  for (std::size_t m = pick(rng, 3); m == 0 && !doc.empty(); m = 1) {
    const std::size_t at = pick(rng, doc.size());
    switch (pick(rng, 3)) {
      case 0: doc.erase(at, 1); break;
      case 1: doc.insert(at, 1, doc[at]); break;
      // sizeof minus one leaves out the terminating NUL.
      default: doc[at] = noise[pick(rng, sizeof(noise) - 1)]; break;
    }
  }
  return doc;
}

std::string show(const std::optional<velto::json::Value>& v) { return v ? v->dump() : "<none>"; }

TEST(PartialJsonDifferential, SameAsPlainAlgorithmOnEveryCut) {
  for_a_while(20261212, 2000, [](std::mt19937& rng) {
    const std::string doc = random_document(rng);
    PartialJson inc;
    std::size_t pos = 0;
    while (pos < doc.size()) {
      // Chunks of 1 to 8 bytes: they may split multi-byte characters.
      const std::size_t n = std::min(doc.size() - pos, 1 + pick(rng, 8));
      inc.append(std::string_view(doc).substr(pos, n));
      pos += n;
      // The plain algorithm rereads the whole text and gives the expected value after every chunk.
      const auto expected = try_parse_partial(inc.text());
      const auto got = inc.value();
      ASSERT_EQ(show(got), show(expected)) << "prefix: " << inc.text();
    }
  });
}

TEST(PartialJsonDifferential, DeepNestingAndLongWhiteSpace) {
  // The reader accepts 127 levels and refuses 128, so these texts sit at the depth edge for both
  // the grammar stack and the repair.
  const std::string deep(127, '[');
  for (const std::string& doc : {deep + "1", deep + "[1", "{\"a\":" + deep, std::string(300, ' ') + "[1" +
                                     std::string(300, ' ') + ",2" + std::string(10, '\n')}) {
    PartialJson inc;
    for (char c : doc) {
      // One byte per append makes each white-space run settle byte by byte.
      inc.append(std::string_view(&c, 1));
      ASSERT_EQ(show(inc.value()), show(try_parse_partial(inc.text()))) << inc.text();
    }
  }
}

TEST(PartialJsonTable, Rows) {
  struct Row {
    std::vector<const char*> chunks;
    std::vector<const char*> results;
  };
  // Each row pairs the chunks, appended in order, with the result expected after each. For
  // example, [12 closes to [12], while {"a": [1, 2 gives none because an array is open over an
  // object.
  const std::vector<Row> rows = {
      {{"", "   "}, {"<none>", "<none>"}},
      {{"{\"a\": 1", ", \"b\":", "2}"}, {"{\"a\":1}", "<none>", "{\"a\":1,\"b\":2}"}},
      {{"{\"a\": \"hel", "lo\""}, {"<none>", "{\"a\":\"hello\"}"}},
      {{"{\"a\": \"x}"}, {"<none>"}},
      {{"[1, 2", ","}, {"[1,2]", "<none>"}},
      {{"[{\"a\": 1"}, {"[{\"a\":1}]"}},
      {{"{"}, {"{}"}},
      {{"["}, {"[]"}},
      {{"{", "["}, {"{}", "<none>"}},
      {{"[12", "3]"}, {"[12]", "[123]"}},
      {{"{\"a\": [1, 2"}, {"<none>"}},
      {{"{\"a\": {\"b\": 1"}, {"{\"a\":{\"b\":1}}"}},
      {{"[[1, 2], [3"}, {"[[1,2],[3]]"}},
      {{"{\"a\": 1} word"}, {"{\"a\":1}"}},
      {{"{\"a\": 1} {\"b\":"}, {"{\"a\":1}"}},
      {{"{\"a\": 1} {\"b\": 2}"}, {"<none>"}},
      {{"4", "2"}, {"4", "42"}},
      {{"tru", "e"}, {"<none>", "true"}},
      {{"] {\"a\": 1}"}, {"<none>"}},
      {{"{\"a\": \"x\\\\\"} word"}, {"{\"a\":\"x\\\\\"}"}},
  };
  for (const Row& row : rows) {
    PartialJson inc;
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      inc.append(row.chunks[i]);
      EXPECT_EQ(show(inc.value()), row.results[i]) << inc.text();
      EXPECT_EQ(show(try_parse_partial(inc.text())), row.results[i]) << inc.text();
    }
  }
}

// The direct reading of the XML rules: one search per opening tag.
std::optional<velto::json::Value> xml_direct(std::string_view text) {
  velto::json::Value out = velto::json::Value::object();
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string tag(text.substr(lt + 1, gt - lt - 1));
    if (!tag.empty() && tag[0] == '/') {
      pos = gt + 1;
      continue;
    }
    // One search to the end per opening tag; this is the reference the indexed search must match.
    const std::size_t close = text.find("</" + tag + ">", gt + 1);
    if (close == std::string_view::npos) {
      pos = gt + 1;
      continue;
    }
    out[tag] = std::string(trim(text.substr(gt + 1, close - gt - 1)));
    pos = close + tag.size() + 3;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

TEST(XmlFuzz, IndexedSearchMatchesDirectSearch) {
  XmlParser parser;
  for_a_while(7, 5000, [&](std::mt19937& rng) {
    // Doubled '<', '>' and '/' make tags, closers and empty names common in texts of up to 59
    // bytes.
    static const char alphabet[] = "<<>>//ab  \n";
    std::string text;
    const std::size_t n = pick(rng, 60);
    for (std::size_t i = 0; i < n; ++i) text += alphabet[pick(rng, sizeof(alphabet) - 1)];
    const auto got = parser.parse(text);
    const auto expected = xml_direct(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (got) {
      ASSERT_EQ(*got, *expected) << text;
    }
  });
}

std::string random_bytes(std::mt19937& rng, std::size_t max) {
  std::string s(pick(rng, max), '\0');
  for (char& c : s) c = static_cast<char>(pick(rng, 256));
  return s;
}

TEST(BytesFuzz, ReaderAndParsersSurviveArbitraryInput) {
  XmlParser xml;
  YamlParser yaml;
  JsonParser json_parser;
  for_a_while(99, 3000, [&](std::mt19937& rng) {
    // Half the inputs are raw bytes and half random documents. One in four also gets up to 7
    // random bytes inserted at any position.
    std::string text = pick(rng, 2) ? random_bytes(rng, 64) : random_document(rng);
    if (pick(rng, 4) == 0) text.insert(pick(rng, text.size() + 1), random_bytes(rng, 8));
    if (auto v = velto::json::parse(text)) {
      // What reads once reads back the same after writing.
      ASSERT_EQ(velto::json::parse(velto::json::write(*v)).value(), *v);
    }
    (void)json_parser.parse(text);
    (void)xml.parse(text);
    (void)yaml.parse(text);
    (void)try_parse_partial(text);
    PartialJson inc;
    inc.append(text);
    // A single append takes the whole text in one pass, unlike the chunked differential test.
    ASSERT_EQ(show(inc.value()), show(try_parse_partial(text)));
  });
}

TEST(XmlAdversarial, UnclosedTagsStayFast) {
  // A megabyte of unclosed tags: one name repeated, then many names.
  std::string same, many;
  while (same.size() < (1 << 20)) same += "<a>x";
  for (int i = 0; many.size() < (1 << 20); ++i) many += "<t" + std::to_string(i) + ">";
  // The direct search would take minutes here; the speed itself is measured
  // by the benchmark.
  XmlParser parser;
  // Neither text has any closing tag, so both parses end with the no-tags error.
  EXPECT_FALSE(parser.parse(same).has_value());
  EXPECT_FALSE(parser.parse(many).has_value());
}

}  // namespace
}  // namespace velto::parser
