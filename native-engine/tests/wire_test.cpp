/*
 * Checks the JSON writer alone, by comparing whole output texts. Single values and strings come
 * first, then nested structures built by chained Writer calls, and last SortedObject, which orders
 * its keys itself. Since the comparisons are exact, added spaces or a different number form would
 * fail them.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wire = native_engine::wire;

TEST(WireWriter, NumbersAndLiterals) {
  struct Case {
    // Holds a copy of the text, because the Writer that made it is a temporary that ends with its
    // row.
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
  // 0x1f is the last control character below the space, the upper end of the range that JSON
  // requires to be escaped.
  EXPECT_EQ(wire::quoted("\x1f"), "\"\\u001f\"");
  EXPECT_EQ(wire::quoted("a\"b\\c\b\t\n\f\r\x01"), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\"");
  EXPECT_EQ(wire::quoted("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB9 / <>"), "\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB9 / <>\"");
  EXPECT_EQ(wire::quoted("bad \xFF"), "\"bad \xEF\xBF\xBD\"");
}

TEST(WireWriter, CompactObjectsAndArraysInWrittenOrder) {
  wire::Writer writer;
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
  // The inner text is inserted as it stands, already sorted by its own object, so sorting holds at
  // both levels.
  outer.set_string("progress", "x").set("note", inner.text()).set("accelerator", "null").set("Zed", "true");
  EXPECT_EQ(outer.text(), R"({"Zed":true,"accelerator":null,"note":{"a":2,"b":1},"progress":"x"})");
}
