// wire writer: the JSON text of everything the engine sends (server messages, posts to the site,
// the separation tool's job line). Compact; keys in the order written (or alphabetical, through
// `SortedObject`, for objects assembled at run time); a 32-bit float as the shortest text that
// reads back to the same 32-bit value, a 64-bit float likewise in 64 bits; non-finite numbers as
// null; strings escape only the quotation mark, the backslash and control characters, ill-formed
// UTF-8 is repaired.
//
// Threads: any; a Writer belongs to one thread. Allocates.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace native_engine::wire {

class Writer {
public:
  explicit Writer(std::size_t reserve = 128);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the current object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view value);
  Writer& boolean(bool value);
  Writer& null();
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  Writer& number(float value);
  Writer& number(double value);
  template <std::integral Int>
    requires(!std::same_as<Int, bool> && !std::same_as<Int, std::uint64_t> && !std::same_as<Int, std::int64_t>)
  Writer& number(Int value) {
    if constexpr (std::is_signed_v<Int>) return number(static_cast<std::int64_t>(value));
    else return number(static_cast<std::uint64_t>(value));
  }
  // An already written JSON value, placed as it is.
  Writer& raw(std::string_view json);

  // key(name) followed by the value.
  template <class Value>
  Writer& member(std::string_view name, const Value& value) {
    key(name);
    return value_of(value);
  }
  Writer& member(std::string_view name, const char* value) { return key(name).string(value); }

  const std::string& text() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

private:
  Writer& value_of(std::string_view value) { return string(value); }
  Writer& value_of(const std::string& value) { return string(value); }
  Writer& value_of(bool value) { return boolean(value); }
  template <class Number>
    requires std::is_arithmetic_v<Number> && (!std::same_as<Number, bool>)
  Writer& value_of(Number value) {
    return number(value);
  }
  template <class Inner>
  Writer& value_of(const std::optional<Inner>& value) {
    return value ? value_of(*value) : null();
  }

  void before_value();
  std::string out_;
  // One entry per open container: whether a value was already written in it.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// An object whose members are written with their keys in alphabetical (byte) order, whatever the
// order in which they were set. Each member's value is already written JSON.
class SortedObject {
public:
  SortedObject& set(std::string key, std::string json_value);
  SortedObject& set_string(std::string key, std::string_view value);
  void write(Writer& writer) const;
  std::string text() const;

private:
  std::map<std::string, std::string> members_;
};

// The JSON string literal of a text, quotes included.
std::string quoted(std::string_view value);

}  // namespace native_engine::wire
