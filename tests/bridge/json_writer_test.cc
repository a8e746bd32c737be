/*
 * Checks that JSON streamed through JsonWriter matches, byte for byte, the dump of an equal Json
 * tree, and that a call delivers the same answer whether it is resolved with a tree or with
 * finished text. The writer tests build each value twice, once as a tree and once through chained
 * writer calls, with the tree's dump as the reference. The calls have to follow the document's
 * structure: a key before each value of an object, each container closed, and finish() last, on a
 * moved writer. The answer tests then cross both kinds of call with both kinds of answer.
 */
#include "bridge/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bridge/plugin_call.h"

namespace dd::bridge {
namespace {

// An indent of -1 gives compact output and false leaves non-ASCII characters unescaped. The
// replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on the
// malformed cases below.
std::string treeText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Wraps the text as the value of "s", so it can be compared with the dump of a one-member tree.
std::string written(const std::string& text) {
  JsonWriter out;
  out.beginObject().key("s").string(text).endObject();
  return std::move(out).finish().text;
}

TEST(JsonWriterTest, StringsAreEscapedAsTheTreeDumpsThem) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string everyAscii;
  // Covers 0x00 to 0x7f, 128 bytes in all. Appending byte by byte keeps the leading NUL, at which
  // a string built from a plain literal would end.
  for (int c = 0; c < 0x80; ++c) everyAscii.push_back(static_cast<char>(c));
  // The malformed entries pin down how many replacement characters appear and where the text
  // resumes, since the writer must agree with the tree on both. The control-character entry passes
  // its length of 4 because its first byte is NUL.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain", "IMG_0001.JPG"},
      {"quote and backslash", "a\"b\\c"},
      {"named escapes", "\b\t\n\f\r"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4)},
      {"delete stays", "\x7f"},
      {"slash stays", "a/b"},
      {"every ASCII byte", everyAscii},
      {"two-byte UTF-8", "caf\xc3\xa9"},
      {"three-byte UTF-8", "\xe2\x80\xa8 line separator"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80z"},
      {"invalid lead bytes", "\xff\xfe"},
      {"truncated sequence at the end", "ab\xe2\x80"},
      {"truncated sequence before ASCII", "\xe2\x80x"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80"},
      {"invalid between escapes", "\"\xc3\x28\n"},
      {"valid then invalid", "\xc3\xa9\xc3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.text), treeText(Json{{"s", c.text}})) << c.what;
  }
}

// Plain runs are found several bytes at a time: a byte that needs care is caught wherever it
// stands in a word or in the tail, and bytes just beside the special ranges are not.
TEST(JsonWriterTest, EveryPositionOfASpecialByteIsCaught) {
  // Each special byte is listed with its plain neighbours: 0x20 follows the last control 0x1f, '!'
  // and '#' surround the quote 0x22, '[' and ']' surround the backslash 0x5c, and 0x7f is the last
  // byte before the multi-byte range.
  const std::vector<std::string> specials = {std::string(1, '\0'),
                                             "\x1f",
                                             "\"",
                                             "\\",
                                             "\xc3\xa9",
                                             "\xff",
                                             " ",
                                             "!",
                                             "#",
                                             "[",
                                             "]",
                                             "\x7f"};
  for (const std::string& special : specials) {
    // Seventeen plain bytes fill two eight-byte words with one byte left over. Position 17 is
    // included because inserting there appends the special at the very end.
    for (std::size_t position = 0; position <= 17; ++position) {
      std::string text(17, 'a');
      text.insert(position, special);
      EXPECT_EQ(written(text), treeText(Json{{"s", text}}))
          << ::testing::PrintToString(special) << " at " << position;
    }
  }
}

TEST(JsonWriterTest, NumbersAndLiteralsAreWrittenAsTheTreeDumpsThem) {
  struct Case {
    const char* what;
    Json tree;  // one value
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*write)(JsonWriter&);
  };
  // The largest uint64 needs unsignedInteger(), as it does not fit a signed 64-bit value. The tree
  // dumps NaN and infinity as null, because JSON has no form for them, and keeps 3.0 distinct from
  // the integer 3.
  const std::vector<Case> cases = {
      {"zero", 0, [](JsonWriter& w) { w.integer(0); }},
      {"negative", -42, [](JsonWriter& w) { w.integer(-42); }},
      {"int64 max", std::numeric_limits<std::int64_t>::max(),
       [](JsonWriter& w) { w.integer(std::numeric_limits<std::int64_t>::max()); }},
      {"int64 min", std::numeric_limits<std::int64_t>::min(),
       [](JsonWriter& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(),
       [](JsonWriter& w) { w.unsignedInteger(std::numeric_limits<std::uint64_t>::max()); }},
      {"true", true, [](JsonWriter& w) { w.boolean(true); }},
      {"false", false, [](JsonWriter& w) { w.boolean(false); }},
      {"null", nullptr, [](JsonWriter& w) { w.null(); }},
      {"double zero", 0.0, [](JsonWriter& w) { w.number(0.0); }},
      {"negative zero", -0.0, [](JsonWriter& w) { w.number(-0.0); }},
      {"integral double", 3.0, [](JsonWriter& w) { w.number(3.0); }},
      {"fraction", 0.1, [](JsonWriter& w) { w.number(0.1); }},
      {"large double", 1e300, [](JsonWriter& w) { w.number(1e300); }},
      {"small double", 5e-324, [](JsonWriter& w) { w.number(5e-324); }},
      {"2^63 as double", 9223372036854775808.0,
       [](JsonWriter& w) { w.number(9223372036854775808.0); }},
      {"NaN", std::nan(""), [](JsonWriter& w) { w.number(std::nan("")); }},
      {"infinity", std::numeric_limits<double>::infinity(),
       [](JsonWriter& w) { w.number(std::numeric_limits<double>::infinity()); }},
  };
  for (const Case& c : cases) {
    JsonWriter out;
    out.beginObject().key("v");
    c.write(out);
    out.endObject();
    EXPECT_EQ(std::move(out).finish().text, treeText(Json{{"v", c.tree}})) << c.what;
  }
}

TEST(JsonWriterTest, NestedContainersMatchTheTree) {
  // Empty containers are spelled out because empty braces would make a null. The key with the byte
  // 0xff checks that keys get the same replacement as values.
  const Json tree = {
      {"a", Json::array()},
      {"b", Json::object()},
      {"c", {1, "two", {{"k", false}}, Json::array(), nullptr}},
      {"d", {{"x", {{"y", Json::array({Json::object()})}}}}},
      {"e\xff", "\x01"},
  };
  JsonWriter out;
  out.beginObject();
  out.key("a").beginArray().endArray();
  out.key("b").beginObject().endObject();
  // The array stays open across three statements, so the commas between its five elements depend
  // on state the writer keeps from one call to the next. The comparison is textual, so keys must
  // also be written in the order the tree dumps them.
  out.key("c").beginArray().integer(1).string("two");
  out.beginObject().key("k").boolean(false).endObject();
  out.beginArray().endArray().null().endArray();
  out.key("d").beginObject().key("x").beginObject().key("y").beginArray();
  out.beginObject().endObject().endArray().endObject().endObject();
  out.key("e\xff").string("\x01");
  out.endObject();
  EXPECT_EQ(std::move(out).finish().text, treeText(tree));
}

TEST(JsonWriterTest, EmbeddedTreesAreWrittenInPlace) {
  const Json inner = {{"list", {1, 2.5, "\xc3"}}, {"n", nullptr}};
  JsonWriter out;
  // An embedded tree counts as one element: a comma must follow it before the 7, and the lone 0xc3
  // inside it is replaced as in any other string.
  out.beginArray().json(inner).integer(7).json(Json::array()).endArray();
  EXPECT_EQ(std::move(out).finish().text, treeText(Json::array({inner, 7, Json::array()})));
}

// Both kinds of call receive both kinds of answer, and each reads exactly like the other.
TEST(JsonTextAnswerTest, EachHandlerGetsTheSameAnswerFromTreesAndText) {
  const Json tree = {{"items", {{{"name", "a\"\n\xc3\xa9"}, {"size", 7}}}}, {"ok", true}};
  const std::string text = treeText(tree);
  for (const bool asText : {false, true}) {
    std::vector<std::string> texts;
    CallPtr textCall = makeTextCall("t", Json::object(), [&](std::optional<std::string> answer) {
      texts.push_back(answer.value_or("<none>"));
    });
    std::vector<Json> trees;
    CallPtr treeCall = makeCall("t", Json::object(), [&](std::optional<Json> answer) {
      trees.push_back(answer.value_or(Json("<none>")));
    });
    if (asText) {
      // JsonText marks the string as JSON already written: the text call passes it on as it is,
      // while the tree call has to hand its handler the parsed tree.
      textCall->resolve(JsonText{text});
      treeCall->resolve(JsonText{text});
    } else {
      textCall->resolve(tree);
      treeCall->resolve(tree);
    }
    // Comparing whole vectors also proves that each handler ran exactly once.
    EXPECT_EQ(texts, std::vector<std::string>{text}) << asText;
    EXPECT_EQ(trees, std::vector<Json>{tree}) << asText;
  }
}

TEST(JsonTextAnswerTest, TextCallsGetInvalidUtf8ReplacedAndNoDataAsNothing) {
  std::vector<std::optional<std::string>> answers;
  auto record = [&](std::optional<std::string> answer) { answers.push_back(std::move(answer)); };
  makeTextCall("t", Json::object(), record)->resolve(Json{{"name", "x\xff"}});
  makeTextCall("t", Json::object(), record)->resolve();
  ASSERT_EQ(answers.size(), 2u);
  // The bytes ef bf bd are U+FFFD in UTF-8, standing in for the invalid 0xff. The call without
  // data yields nullopt rather than the text "null".
  EXPECT_EQ(answers[0], std::optional<std::string>("{\"name\":\"x\xef\xbf\xbd\"}"));
  EXPECT_EQ(answers[1], std::nullopt);
}

}  // namespace
}  // namespace dd::bridge
