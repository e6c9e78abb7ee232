// Test helpers for records read through the JSON reader: the outcome of reading a text as T ("ok",
// the refusal text, or "syntax: " and the text's own refusal), and a record that must read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "wire/read_records.hpp"

namespace test_support {

template <class T>
std::string read_outcome(const std::string& json) {
  auto document = native_engine::wire::parse(json);
  if (!document) return "syntax: " + document.error();
  auto value = native_engine::wire::read<T>(document->root());
  return value ? "ok" : value.error();
}

template <class T>
T read_ok(const std::string& json) {
  auto document = native_engine::wire::parse(json);
  EXPECT_TRUE(document) << json << ": " << (document ? "" : document.error());
  if (!document) return T{};
  auto value = native_engine::wire::read<T>(document->root());
  EXPECT_TRUE(value) << json << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : T{};
}

}  // namespace test_support
