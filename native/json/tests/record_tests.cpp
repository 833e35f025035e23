/*
 * Tests read<T> on plain structs described by Record and Union specializations. A Record lists
 * each member by name: a plain field must be present, defaulted may be absent, and std::optional
 * members accept absence or null. A Union chooses a struct by the string in its tag member, with
 * other catching unmatched tags. The tests cover both object and positional array forms, the text
 * and position of each error, and deferred out-of-range numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velto/json/record.hpp"

namespace rec {

struct Word {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Accepts an integer too; {"confidence":1} reads as 1.0f.
  std::optional<float> confidence;
};

struct Turn {
  std::int32_t turn_order = 0;
  bool end_of_turn = false;
  std::string transcript;
  std::vector<Word> words;
  // One byte, so 256 is rejected as out of range.
  std::optional<std::uint8_t> speaker;
  // Holds any JSON value as read, with no schema.
  std::optional<velto::json::Value> info;
};

struct Strict {
  std::uint64_t id = 0;
};

struct Begin {
  std::optional<std::string> id;
};
// Empty; receives any tag no listed variant names.
struct Other {};
using Message = std::variant<Begin, Turn, Other>;
using Closed = std::variant<Begin, Turn>;

}  // namespace rec

namespace velto::json {
// expected is the wording used in type and length errors, and the order of fields is also the
// element order of the array form.
template <>
struct Record<rec::Word> {
  static constexpr std::string_view expected = "struct Word";
  static constexpr auto fields = std::tuple{field("text", &rec::Word::text), field("start", &rec::Word::start),
                                            field("end", &rec::Word::end),
                                            field("confidence", &rec::Word::confidence)};
};
template <>
struct Record<rec::Turn> {
  static constexpr std::string_view expected = "struct Turn";
  // Only words may be absent without error and then stays empty; speaker and info are optional and
  // may be absent or null.
  static constexpr auto fields =
      std::tuple{field("turn_order", &rec::Turn::turn_order), field("end_of_turn", &rec::Turn::end_of_turn),
                 field("transcript", &rec::Turn::transcript), defaulted("words", &rec::Turn::words),
                 field("speaker", &rec::Turn::speaker), field("info", &rec::Turn::info)};
};
template <>
struct Record<rec::Strict> {
  static constexpr std::string_view expected = "struct Strict";
  static constexpr auto fields = std::tuple{field("id", &rec::Strict::id)};
  // Makes any member name not in fields an error instead of skipping it.
  static constexpr bool deny_unknown = true;
};
template <>
struct Record<rec::Begin> {
  static constexpr std::string_view expected = "struct variant Message::Begin";
  static constexpr auto fields = std::tuple{field("id", &rec::Begin::id)};
};
template <>
struct Union<rec::Message> {
  static constexpr std::string_view expected = "internally tagged enum Message";
  static constexpr std::string_view tag = "type";
  // Tags are matched exactly, so "begin" falls to other.
  static constexpr auto variants =
      std::tuple{variant<rec::Begin>("Begin"), variant<rec::Turn>("Turn"), other<rec::Other>()};
};
template <>
struct Union<rec::Closed> {
  static constexpr std::string_view expected = "internally tagged enum Closed";
  static constexpr std::string_view tag = "type";
  // With no other entry, an unmatched tag is an error listing the names, here "`Begin` or `Turn`".
  static constexpr auto variants = std::tuple{variant<rec::Begin>("Begin"), variant<rec::Turn>("Turn")};
};
}  // namespace velto::json

namespace velto::json {
namespace {

TEST(Record, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // "zzz" and the nested "x" are not in any field list, so they are skipped whatever they contain.
  auto turn = read<rec::Turn>(
      R"({"words":[{"end":20,"text":"hi","start":10,"confidence":1,"x":[{}]}],"zzz":{"a":[1,2]},
          "transcript":"hi \"you\"","end_of_turn":true,"turn_order":-7,"info":{"b":1,"a":[null]}})");
  ASSERT_TRUE(turn) << turn.error().to_string();
  EXPECT_EQ(turn->turn_order, -7);
  EXPECT_TRUE(turn->end_of_turn);
  EXPECT_EQ(turn->transcript, "hi \"you\"");
  ASSERT_EQ(turn->words.size(), 1u);
  EXPECT_EQ(turn->words[0].text, "hi");
  EXPECT_EQ(turn->words[0].start, 10u);
  EXPECT_EQ(turn->words[0].end, 20u);
  EXPECT_EQ(turn->words[0].confidence, 1.0f);
  EXPECT_FALSE(turn->speaker);
  // info is converted through Value, so its members compare by key regardless of input order.
  EXPECT_EQ(turn->info, (Value{{"a", {nullptr}}, {"b", 1}}));
}

TEST(Record, OptionalAbsentOrNullAndDefaultedAbsent) {
  auto turn = read<rec::Turn>(R"({"turn_order":0,"end_of_turn":false,"transcript":"","speaker":null})");
  ASSERT_TRUE(turn) << turn.error().to_string();
  EXPECT_TRUE(turn->words.empty());
  EXPECT_FALSE(turn->speaker);
  EXPECT_FALSE(turn->info);
  // 4294967295 is the largest u32 and still fits.
  auto word = read<rec::Word>(R"({"text":"a","start":0,"end":4294967295,"confidence":0.1})");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->end, 4294967295u);
  EXPECT_EQ(word->confidence, 0.1f);
}

TEST(Record, PositionalArray) {
  // Elements are taken in field order: "a" to text, 1 to start, 2 to end, and null leaves
  // confidence empty.
  auto word = read<rec::Word>(R"(["a", 1, 2, null])");
  ASSERT_TRUE(word) << word.error().to_string();
  EXPECT_EQ(word->text, "a");
  EXPECT_EQ(word->end, 2u);
  EXPECT_FALSE(word->confidence);
}

TEST(Record, TaggedUnionChoosesByTagAnywhereInTheObject) {
  // The tag comes after "id" here, so the variant is only known once the whole object is read.
  auto begin = read<rec::Message>(R"({"id":"s1","type":"Begin"})");
  ASSERT_TRUE(begin) << begin.error().to_string();
  ASSERT_EQ(begin->index(), 0u);
  EXPECT_EQ(std::get<rec::Begin>(*begin).id, "s1");

  auto turn = read<rec::Message>(R"({"type":"Turn","turn_order":3,"end_of_turn":false,"transcript":"x"})");
  ASSERT_TRUE(turn) << turn.error().to_string();
  EXPECT_EQ(std::get<rec::Turn>(*turn).turn_order, 3);

  // Both texts fall to Other at index 2; the id 5, which Begin would reject, is never read.
  for (const char* text : {R"({"type":"begin"})", R"({"type":"Nope","id":5})"}) {
    auto other = read<rec::Message>(text);
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(other->index(), 2u) << text;
  }
}

struct Bad {
  const char* text;
  std::string message;
};

// Returns "<accepted>" on success so a comparison with any error text fails.
template <class T>
std::string failure(const char* text) {
  auto r = read<T>(text);
  return r ? std::string("<accepted>") : r.error().to_string();
}

TEST(Record, WordErrors) {
  // Scalars are reported after the value and arrays before their '[': "confidence":[1] gives
  // column 43, the offset of '['.
  const Bad cases[] = {
      {R"({"text":"a","start":0})", "missing field `end` at line 1 column 22"},
      {R"({"text":"a","start":0,"end":1,"start":2})", "duplicate field `start` at line 1 column 37"},
      {R"({"text":"a","start":1.5,"end":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"text":"a","start":-1,"end":1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"text":"a","start":4294967296,"end":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"text":7,"start":1,"end":1})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"text":"a\n\"b","start":"x","end":1})",
       "invalid type: string \"x\", expected u32 at line 1 column 28"},
      {R"({"text":null,"start":1,"end":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","start":1,"end":1,"confidence":"high"})",
       "invalid type: string \"high\", expected f32 at line 1 column 49"},
      {R"({"text":"a","start":1,"end":1,"confidence":[1]})",
       "invalid type: sequence, expected f32 at line 1 column 43"},
      {R"("word")", "invalid type: string \"word\", expected struct Word at line 1 column 6"},
      {R"(["a", 1])", "invalid length 2, expected struct Word with 4 elements at line 1 column 8"},
      {R"(["a", 1, 2, null, 5])", "trailing characters at line 1 column 19"},
      {"{\"text\":\"a\",\n\"start\":1,\n\"end\":true}", "invalid type: boolean `true`, expected u32 at line 3 column 10"},
      {R"({"text":"a","start":1,"end":1} x)", "trailing characters at line 1 column 32"},
      {R"({"text":"a","start":1,"end":1)", "EOF while parsing an object at line 1 column 29"},
  };
  for (const Bad& c : cases) EXPECT_EQ(failure<rec::Word>(c.text), c.message) << c.text;
}

TEST(Record, TurnAndStrictErrors) {
  // Null is refused for a defaulted member; only optional members take null as absent.
  EXPECT_EQ(failure<rec::Turn>(R"({"turn_order":0,"end_of_turn":false,"transcript":"","words":null})"),
            "invalid type: null, expected a sequence at line 1 column 64");
  // 2147483648 is 2^31, one past the largest i32; 1e2 stays a double even though it is integral,
  // so it fails as a type error, shown as `100.0`.
  EXPECT_EQ(failure<rec::Turn>(R"({"turn_order":2147483648,"end_of_turn":false,"transcript":""})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 24");
  EXPECT_EQ(failure<rec::Turn>(R"({"turn_order":1,"end_of_turn":false,"transcript":"","speaker":256})"),
            "invalid value: integer `256`, expected u8 at line 1 column 65");
  EXPECT_EQ(failure<rec::Turn>(R"({"turn_order":1e2,"end_of_turn":false,"transcript":""})"),
            "invalid type: floating point `100.0`, expected i32 at line 1 column 17");
  // Reported just after the key "other", at column 15.
  EXPECT_EQ(failure<rec::Strict>(R"({"id":1,"other":2})"),
            "unknown field `other`, expected `id` at line 1 column 15");
}

TEST(Record, UnionErrors) {
  // Tag errors carry positions; errors from inside a chosen variant's body have none, since that
  // body is read without a cursor.
  const Bad cases[] = {
      {R"({"id":"x"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"Begin","type":"Turn"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Message at line 1 column 0"},
      // The body of a variant is read from the buffered members: no position.
      {R"({"type":"Turn","turn_order":0})", "missing field `end_of_turn`"},
      {R"({"type":"Begin","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"Begin","id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const Bad& c : cases) EXPECT_EQ(failure<rec::Message>(c.text), c.message) << c.text;
  EXPECT_EQ(failure<rec::Closed>(R"({"type":"End"})"),
            "unknown variant `End`, expected `Begin` or `Turn` at line 1 column 13");
}

// A number too large for any type is an error only where a reader reads it:
// members no record lists are checked for their syntax alone.
TEST(Record, OutOfRangeNumberFailsOnlyWhereRead) {
  auto word = read<rec::Word>(
      R"({"text":"x","usage":{"seconds":1e400,"list":[-1e999]},"extra":1e400,"start":1,"end":2})");
  ASSERT_TRUE(word) << word.error().to_string();
  EXPECT_EQ(word->text, "x");
  // Begin does not list "n", and the unknown tag "Mystery" sends the whole object to Other.
  auto begin = read<rec::Message>(R"({"type":"Begin","n":1e400})");
  ASSERT_TRUE(begin) << begin.error().to_string();
  EXPECT_EQ(read<rec::Message>(R"({"type":"Mystery","n":1e400})")->index(), 2u);
  // Read members still fail, at the number, as before.
  EXPECT_EQ(failure<rec::Word>(R"({"text":"a","start":1e400,"end":1})"), "number out of range at line 1 column 25");
  EXPECT_EQ(failure<rec::Word>(R"({"text":"a","start":0,"end":1,"confidence":1e400})"),
            "number out of range at line 1 column 48");
  EXPECT_EQ(failure<rec::Turn>(R"({"turn_order":0,"end_of_turn":false,"transcript":"","info":{"a":[1e400]}})"),
            "number out of range at line 1 column 70");
  // Syntax is still checked everywhere.
  EXPECT_EQ(failure<rec::Word>(R"({"text":"a","start":0,"end":1,"x":1e})"), "invalid number at line 1 column 37");
  EXPECT_EQ(failure<rec::Word>(R"({"text":"a","start":0,"end":1,"x":01})"), "invalid number at line 1 column 36");
}

TEST(Record, NestingLimitAndStrictText) {
  // 200 opening brackets fail at the 128th, before any record logic runs.
  std::string deep(200, '[');
  EXPECT_EQ(failure<rec::Word>(deep.c_str()), "recursion limit exceeded at line 1 column 128");
  // NaN is not a JSON value, so it fails as "expected value" at its first letter.
  EXPECT_EQ(failure<rec::Word>(R"({"text":"a","start":NaN,"end":1})"), "expected value at line 1 column 21");
}

}  // namespace
}  // namespace velto::json
