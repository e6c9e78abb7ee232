/*
 * Pins down the JSON writer and reader: the text written, the refusals with their line and column,
 * and the rules by which a parsed value becomes a C++ type. Reading has two stages: wire::parse
 * checks the syntax and gives a document, then wire::read or an accessor works on its root. The
 * helpers refusal_of, read_refusal and read_ok wrap these stages so that most cases are rows of
 * text and outcome. Values are looked at while their document is alive.
 */
#include "wire/wire.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace wire = native_engine::wire;

// Float and double take different paths: 0.8f widened to double would need the digits
// 0.800000011920929. JSON has no NaN or infinity, so both become null. The largest 64-bit integer
// must keep its last digit, which a detour through double would round up to 18446744073709551616.
TEST(WireWriter, NumbersAndLiterals) {
  struct Case {
    std::string written;
    const char* expected;
  } cases[] = {
      {wire::Writer().number(0.8f).text(), "0.8"},
      {wire::Writer().number(0.1).text(), "0.1"},
      {wire::Writer().number(1.0f / 3.0f).text(), "0.33333334"},
      {wire::Writer().number(std::numeric_limits<float>::quiet_NaN()).text(), "null"},
      {wire::Writer().number(-std::numeric_limits<double>::infinity()).text(), "null"},
      {wire::Writer().number(std::uint64_t{18446744073709551615u}).text(), "18446744073709551615"},
      {wire::Writer().number(-3).text(), "-3"},
      {wire::Writer().boolean(false).text(), "false"},
      {wire::Writer().null().text(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(WireWriter, StringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(wire::quoted("\x1f"), "\"\\u001f\"");
  // Control characters with a short JSON escape use it; 0x01 has none and takes the four-digit
  // form.
  EXPECT_EQ(wire::quoted("a\"b\\c\b\t\n\f\r\x01"), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\"");
  // Two-byte and four-byte UTF-8 sequences pass through unchanged, as do the slash and angle
  // brackets, which JSON does not require to be escaped.
  EXPECT_EQ(wire::quoted("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB9 / <>"), "\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB9 / <>\"");
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // output stays valid text.
  EXPECT_EQ(wire::quoted("bad \xFF"), "\"bad \xEF\xBF\xBD\"");
}

TEST(WireWriter, CompactObjectsAndArraysInWrittenOrder) {
  wire::Writer writer;
  // The caller gives no commas or colons; the writer places them, also after a nested array or
  // object closes. An empty optional still writes its key, with null as the value. After key() the
  // next call supplies that key's value.
  writer.begin_object()
      .member("type", "job")
      .member("id", std::string("j1"))
      .member("error", std::optional<std::string>{})
      .key("bytes")
      .begin_array()
      .number(144)
      .number(60)
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .member("volume", 0.8f)
      .end_object();
  EXPECT_EQ(writer.text(), R"({"type":"job","id":"j1","error":null,"bytes":[144,60],"empty":{},"volume":0.8})");
}

TEST(WireWriter, SortedObjectWritesKeysAlphabetically) {
  wire::SortedObject inner;
  inner.set("b", "1").set("a", "2");
  wire::SortedObject outer;
  // set() takes text that is already JSON, so null, true and the inner object appear without
  // quotes, while set_string() quotes its value. The order is by byte, not by dictionary: "Zed"
  // comes before "accelerator" because capital letters have lower codes.
  outer.set_string("progress", "x").set("note", inner.text()).set("accelerator", "null").set("Zed", "true");
  EXPECT_EQ(outer.text(), R"({"Zed":true,"accelerator":null,"note":{"a":2,"b":1},"progress":"x"})");
}

// ---- reader ----

namespace {

// The refusal of a text, or "ok".
std::string refusal_of(std::string_view text) {
  auto document = wire::parse(text);
  return document ? "ok" : document.error();
}

// The "syntax: " prefix separates a text that did not parse from a value that parsed but did not
// suit T. The context is passed on to the read and can change the wording of a refusal.
template <class T>
std::string read_refusal(std::string_view json, const wire::Context& context = {}) {
  auto document = wire::parse(json);
  if (!document) return "syntax: " + document.error();
  auto value = wire::read<T>(document->root(), context);
  return value ? "ok" : value.error();
}

// ASSERT macros need a function that returns void, so this one uses EXPECT. A refused read fails
// the test and yields a default-made T; the text itself must be valid JSON.
template <class T>
T read_ok(std::string_view json) {
  auto document = wire::parse(json);
  EXPECT_TRUE(document) << json;
  auto value = wire::read<T>(document->root());
  EXPECT_TRUE(value) << json << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : T{};
}

// A record with one member of each presence.
struct Sample {
  std::uint8_t small = 0;
  std::optional<std::string> label;
  // Starts as true so that a kept default can be told from the zero value of bool.
  bool flag = true;
  std::vector<std::uint16_t> counts;
};

// The order of these entries is also the order of the elements when a Sample is read from an
// array, and their number appears in the length refusals below. Moving an entry changes which
// array element fills which member.
constexpr auto sample_shape = wire::record<Sample>(
    "struct Sample",
    wire::required<&Sample::small>("small"),
    wire::optional<&Sample::label>("label"),
    wire::defaulted<&Sample::flag>("flag"),
    wire::defaulted<&Sample::counts>("counts"));

// The overload for Sample, which the tests reach through wire::read<Sample> and not by name. It
// hands the record and its shape to read_record.
wire::Status read_value(wire::Value value, Sample& out, const wire::Context& context) {
  return wire::read_record(value, out, sample_shape, context);
}

}  // namespace

// The kind depends on both spelling and range. A fraction or exponent makes a number floating even
// when it is whole, as with 60.0 and 6e1. Integers beyond 64 bits fall back to floating:
// 18446744073709551615 still fits unsigned, one more does not. "-0" is floating because an integer
// cannot hold a negative zero.
TEST(WireReader, NumbersKeepTheFormTheyWereWrittenIn) {
  struct Case {
    const char* text;
    wire::Kind kind;
    double value;
  } cases[] = {
      {"0", wire::Kind::unsigned_integer, 0},
      {"18446744073709551615", wire::Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", wire::Kind::floating, 18446744073709551616.0},
      {"-1", wire::Kind::signed_integer, -1},
      {"-9223372036854775808", wire::Kind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", wire::Kind::floating, -9223372036854775809.0},
      {"-0", wire::Kind::floating, -0.0},
      {"60.0", wire::Kind::floating, 60},
      {"6e1", wire::Kind::floating, 60},
      {"-2.5E-3", wire::Kind::floating, -0.0025},
      {"0.1", wire::Kind::floating, 0.1},
      {"1e-400", wire::Kind::floating, 0},
      {"1.7976931348623157e308", wire::Kind::floating, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto document = wire::parse(c.text);
    ASSERT_TRUE(document) << c.text;
    const auto value = document->root();
    EXPECT_EQ(value.kind(), c.kind) << c.text;
    // This comparison treats -0.0 and 0.0 as equal, so the sign of "-0" needs the signbit check
    // after the loop.
    EXPECT_EQ(wire::to_f64(value), c.value) << c.text;
  }
  EXPECT_EQ(wire::parse("-9223372036854775808")->root().signed_integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(std::signbit(wire::parse("-0")->root().floating()));
  // Too large is refused, while too small is accepted: 1e-400 in the table reads as 0. The column
  // is that of the number's last character, here the fifth.
  EXPECT_EQ(refusal_of("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(refusal_of("[-1.8e308]"), "number out of range at line 1 column 9");
}

TEST(WireReader, DecimalNumbersReadAsFromCharsReadsThem) {
  // Short decimals take a path of their own; it must give std::from_chars's double, bit for bit.
  std::mt19937_64 random(25);
  // The seed is fixed, so a failing number comes back on the next run. Up to 20 digits with
  // exponents from -40 to 40 stay far inside the range of double, so no round should be refused as
  // out of range.
  for (int round = 0; round < 20000; ++round) {
    const int digits = std::uniform_int_distribution<int>(1, 20)(random);
    std::string number = random() % 2 ? "-" : "";
    auto digit = std::uniform_int_distribution<int>(0, 9);
    std::string mantissa(static_cast<std::size_t>(digits), '0');
    for (char& c : mantissa) c = static_cast<char>('0' + digit(random));
    // At least one digit stays before the point, as JSON demands; a point at the very end means
    // that no fraction is written.
    const std::size_t point = std::uniform_int_distribution<std::size_t>(1, mantissa.size())(random);
    std::string whole = mantissa.substr(0, point);
    // JSON forbids leading zeros, but one digit must remain. "007" loses two characters and
    // becomes "7". For "000" the search finds nothing, so the smaller bound, size minus one,
    // applies and leaves "0".
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    number += whole;
    if (point < mantissa.size()) number += "." + mantissa.substr(point);
    if (random() % 3 == 0) number += "e" + std::to_string(std::uniform_int_distribution<int>(-40, 40)(random));
    double expected = 0;
    std::from_chars(number.data(), number.data() + number.size(), expected);
    // Inside an array the number is ended by a bracket and not by the end of the text.
    const auto document = wire::parse("[" + number + "]");
    ASSERT_TRUE(document) << number << ": " << document.error();
    const auto value = *document->root().items().begin();
    if (value.kind() != wire::Kind::floating) continue;  // an integer, kept as one
    // Comparing bits also catches a lost sign on zero, which comparing doubles would let through.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value.floating()), std::bit_cast<std::uint64_t>(expected)) << number;
  }
}

TEST(WireReader, KeepsMembersInTextOrderWithDuplicatesAndDecodesStrings) {
  auto parsed = wire::parse(R"( {"b": [1, {"x": null}], "a": true, "b": "\u00e9\ud83c\udfb9\n\/"} )");
  ASSERT_TRUE(parsed);
  const auto document = std::move(*parsed);  // values stay valid when the document moves
  const auto root = document.root();
  ASSERT_EQ(root.kind(), wire::Kind::object);
  // Both members named "b" count; the reader does not merge or refuse duplicates at this level.
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string_view> keys;
  for (const auto [key, value] : root.members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b"}));
  auto member = root.members().begin();
  const auto list = (*member).value;
  ASSERT_EQ(list.size(), 2u);
  auto item = list.items().begin();
  EXPECT_EQ((*item).unsigned_integer(), 1u);
  ++item;
  EXPECT_EQ((*item).kind(), wire::Kind::object);
  EXPECT_EQ((*(*item).members().begin()).value.kind(), wire::Kind::null);
  ++member;
  EXPECT_TRUE((*member).value.boolean());
  ++member;
  EXPECT_EQ((*member).value.string(), "\xC3\xA9\xF0\x9F\x8E\xB9\n/");
}

TEST(WireReader, DecodedStringsStayWholeAcrossManyArenaBlocks) {
  // Enough escaped strings, of growing length, to fill several blocks of the decoded-string arena,
  // and one longer than any shared block.
  std::string text = "[";
  std::vector<std::string> expected;
  // The lengths run from 0 to 699 and start again, about one million letters in all. The \n escape
  // in each string forces decoding, and the index makes each string different.
  for (int i = 0; i < 3000; ++i) {
    const std::string body(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26));
    text += (i ? ",\"" : "\"") + body + "\\n" + std::to_string(i) + "\"";
    expected.push_back(body + "\n" + std::to_string(i));
  }
  // Three MiB of letters, plus a leading tab escape so that this string needs decoding too.
  const std::string huge(3u << 20, 'z');
  text += ",\"\\t" + huge + "\"]";
  expected.push_back("\t" + huge);
  auto parsed = wire::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto document = std::move(*parsed);
  std::size_t i = 0;
  for (const auto item : document.root().items()) {
    // Guards the index into expected if the reader yields too many items.
    ASSERT_LT(i, expected.size());
    // The strings are compared only after the whole text is parsed, so storage that was moved or
    // reused while later strings were decoded would show up here.
    EXPECT_EQ(item.string(), expected[i]) << i;
    ++i;
  }
  // Catches a list that ends early, which the loop alone would not notice.
  EXPECT_EQ(i, expected.size());
}

TEST(WireReader, RefusesATextTooLargeForItsValueListWhole) {
  // Address space only: the reader refuses by the size alone and touches none of it.
  const std::size_t size = wire::Node::size_limit;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, not null, and a view over that address could not be
  // read.
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(pages), size);
  // The text is exactly size_limit bytes long, so the limit itself is already refused.
  EXPECT_EQ(wire::parse(text).error(), "text of 536870912 bytes is too large to read");
  // Anonymous pages read as zero bytes, which cannot start a JSON value. The short view therefore
  // gets an ordinary syntax refusal, which shows that the one before came from the length.
  EXPECT_EQ(wire::parse(text.substr(0, 3)).error(), "expected value at line 1 column 1");
  munmap(pages, size);
}

TEST(WireReader, RefusesBadSyntaxWithItsPosition) {
  struct Case {
    std::string text;
    const char* refusal;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\n\n  +1", "expected value at line 3 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.x]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n}", "trailing characters at line 2 column 1"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.refusal) << c.text;
}

TEST(WireReader, NestsAtMost127Levels) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(refusal_of(nested(127)), "ok");
  // The 128th bracket is the one refused, so the column equals the level.
  EXPECT_EQ(refusal_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  // Arrays and objects share one depth count. Each object opening has 5 characters, so 127 of them
  // fill 635 columns and the bracket in column 636 opens level 128. The objects are never closed,
  // yet depth is reported, because the reader stops there before reaching the end.
  EXPECT_EQ(refusal_of(objects + "[]"), "recursion limit exceeded at line 1 column 636");
}

TEST(WireReader, NumberMapTakesAnObjectOfNumbersOrAnyArray) {
  const auto map_of = [](std::string_view json) { return wire::number_map(wire::parse(json)->root()); };
  EXPECT_EQ(*map_of(R"({"a": 0.5, "b": 1})"), (wire::NumberMap{{"a", 0.5f}, {"b", 1.0f}}));
  // The last of two equal keys wins here, unlike in records, where a repeated field is refused.
  EXPECT_EQ(*map_of(R"({"a": 0.5, "b": -2, "a": 0.25})"), (wire::NumberMap{{"a", 0.25f}, {"b", -2.0f}}));
  EXPECT_EQ(*map_of("[]"), wire::NumberMap{});
  // The elements of an array are not checked: whatever they are, the result is an empty map.
  EXPECT_EQ(*map_of(R"([1, "x", null, {"deep": []}])"), wire::NumberMap{});
  // One member that is not a number refuses the whole object, with the same message as a value of
  // the wrong kind.
  for (const char* refused : {"null", R"("text")", "3", "true", R"({"a": "1"})", R"({"a": 1, "b": null})"})
    EXPECT_EQ(map_of(refused).error(), "data did not match any variant of untagged enum MapOrList") << refused;
}

TEST(WireReader, ValueRulesByMemberType) {
  struct Case {
    std::string outcome;
    const char* expected;
  } cases[] = {
      {read_refusal<std::uint8_t>("255"), "ok"},
      {read_refusal<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {read_refusal<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8"},
      {read_refusal<std::uint8_t>("60.0"), "invalid type: floating point `60.0`, expected u8"},
      {read_refusal<std::uint8_t>("6e1"), "invalid type: floating point `60.0`, expected u8"},
      {read_refusal<std::uint8_t>("-0"), "invalid type: floating point `-0.0`, expected u8"},
      {read_refusal<std::uint8_t>("60.5"), "invalid type: floating point `60.5`, expected u8"},
      {read_refusal<std::uint8_t>(R"("6")"), "invalid type: string \"6\", expected u8"},
      {read_refusal<std::uint16_t>("65535"), "ok"},
      {read_refusal<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
      {read_refusal<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {read_refusal<std::uint32_t>("null"), "invalid type: null, expected u32"},
      {read_refusal<std::uint32_t>("null", {"unit value"}), "invalid type: unit value, expected u32"},
      {read_refusal<float>("true"), "invalid type: boolean `true`, expected f32"},
      {read_refusal<double>("[1]"), "invalid type: sequence, expected f64"},
      {read_refusal<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {read_refusal<std::string>("{}"), "invalid type: map, expected a string"},
      {read_refusal<std::string>(R"(["a"])"), "invalid type: sequence, expected a string"},
      {read_refusal<std::optional<std::string>>("null"), "ok"},
      {read_refusal<std::optional<std::string>>("false"), "invalid type: boolean `false`, expected a string"},
      {read_refusal<std::vector<std::uint8_t>>("[1, 2, 300]"), "invalid value: integer `300`, expected u8"},
      {read_refusal<std::vector<std::uint8_t>>(R"({"a": 1})"), "invalid type: map, expected a sequence"},
      {read_refusal<std::uint8_t>(R"("q\"b\\s\n\t\u0001\u00e9\u200b")"),
       R"(invalid type: string "q\"b\\s\n\t\u{1}é\u{200b}", expected u8)"},
      {read_refusal<std::uint8_t>("1e300"), "invalid type: floating point `1e+300`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected);

  EXPECT_EQ(read_ok<float>("1"), 1.0f);
  EXPECT_EQ(read_ok<float>("0.1"), 0.1f);
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  EXPECT_EQ(read_ok<float>("16777217"), 16777216.0f);
  // 1e39 fits a double, so it parses, and narrowing it to float gives infinity and no refusal.
  // Only numbers beyond the range of double are refused, and that happens in the parser.
  EXPECT_EQ(read_ok<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok<float>("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok<float>("3.4028235e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(read_ok<double>("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(read_ok<double>("-3"), -3.0);
  EXPECT_EQ(read_ok<std::optional<std::string>>(R"("x")"), std::optional<std::string>("x"));
}

// Objects may leave out everything but the required member, and unknown keys are skipped whatever
// they hold. Members are read in text order, so 300 is refused before the second "small" is seen.
// Arrays are stricter: [1] fails because the optional label still needs an element, even if null,
// while the defaulted members at the end may be left out. A defaulted member may be absent but not
// null.
TEST(WireReader, RecordsReadFromObjectsOrArrays) {
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({"small": 1})", "ok"},
      {R"({"counts": [1], "small": 1, "label": null, "other": {"deep": [1, {"x": null}]}})", "ok"},
      {R"({"other": "not looked at", "small": 7})", "ok"},
      {R"({"small": 1, "small": 1})", "duplicate field `small`"},
      {R"({"small": 300, "small": 1})", "invalid value: integer `300`, expected u8"},
      {R"({"label": "x"})", "missing field `small`"},
      {R"({"Small": 1})", "missing field `small`"},
      {R"({"small": 1, "flag": null})", "invalid type: null, expected a boolean"},
      {"[1, null]", "ok"},
      {R"([1, "a", false, [1, 2]])", "ok"},
      {"[1]", "invalid length 1, expected struct Sample with 4 elements"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements"},
      {R"([1, "a", false, [1, 2], 5])", "invalid length 5, expected 4 elements in sequence"},
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {R"("small")", "invalid type: string \"small\", expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_refusal<Sample>(c.json), c.outcome) << c.json;

  const auto defaults = read_ok<Sample>(R"({"small": 1})");
  EXPECT_EQ(defaults.small, 1);
  EXPECT_FALSE(defaults.label);
  EXPECT_TRUE(defaults.flag);  // a default member keeps the value of a default-made record
  EXPECT_TRUE(defaults.counts.empty());
  // Gives each member a value other than its default, so an element stored in the wrong place or
  // skipped would be noticed.
  const auto positional = read_ok<Sample>(R"([9, "x", false, [3, 4]])");
  EXPECT_EQ(positional.small, 9);
  EXPECT_EQ(positional.label, "x");
  EXPECT_FALSE(positional.flag);
  EXPECT_EQ(positional.counts, (std::vector<std::uint16_t>{3, 4}));
}
