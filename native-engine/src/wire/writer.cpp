// The writer: compact JSON in the order written, strings escaped as the header says.
#include "wire/writer.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace native_engine::wire {
namespace {

// Copies byte by byte. Bytes from 0x80 up reach the default branch and go out unchanged, so the
// UTF-8 must already be well formed: string() repairs it first, key() passes its name as given.
void append_escaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class Number>
void append_number(std::string& out, Number value) {
  // Enough for any 64-bit integer (20 characters at most) and for the shortest form of a double
  // (24 at most), so ec is not looked at.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

Writer::Writer(std::size_t reserve) { out_.reserve(reserve); }

// Puts the comma, if one is due, before a value or a key. In {"a":1,"b":2} key a finds false and
// sets it to true, the 1 returns early through after_key_, and key b finds true and writes the
// comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container there is no entry, and no separator is written.
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // Drops this container's entry, so each end needs its own begin. The parent's entry was set when
  // the container began, so the next sibling gets its comma.
  has_value_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  has_value_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  if (text::is_valid_utf8(value)) append_escaped(out_, value);
  else append_escaped(out_, text::repair_utf8(value));
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  append_number(out_, value);
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  append_number(out_, value);
  return *this;
}

Writer& Writer::number(float value) {
  // Decided ahead of before_value(), because null() calls that itself; a second call after a key
  // would write a comma between the colon and the null.
  if (!std::isfinite(value)) return null();
  before_value();
  append_number(out_, value);
  return *this;
}

Writer& Writer::number(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  append_number(out_, value);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // Neither checked nor escaped: the text must be exactly one complete JSON value, since it counts
  // as one for the commas.
  out_ += json;
  return *this;
}

SortedObject& SortedObject::set(std::string key, std::string json_value) {
  // Setting a key again replaces its value, so no key is written twice.
  members_.insert_or_assign(std::move(key), std::move(json_value));
  return *this;
}

SortedObject& SortedObject::set_string(std::string key, std::string_view value) {
  return set(std::move(key), quoted(value));
}

void SortedObject::write(Writer& writer) const {
  writer.begin_object();
  for (const auto& [key, value] : members_) writer.key(key).raw(value);
  writer.end_object();
}

std::string SortedObject::text() const {
  Writer writer;
  write(writer);
  return std::move(writer).take();
}

std::string quoted(std::string_view value) {
  // Room for the text and its two quotes; escapes can make the result longer.
  Writer writer(value.size() + 2);
  writer.string(value);
  return std::move(writer).take();
}

}  // namespace native_engine::wire
