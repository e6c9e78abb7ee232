// wire: the engine's one JSON reader and writer. Every text the engine sends (server messages,
// posts to the site, the separation tool's job line) is made by `Writer`; every record read from
// pages, files and peers goes through the reader below.
//
// Writing rules: compact; keys in the order written (or alphabetical, through `SortedObject`, for
// objects assembled at run time); a 32-bit float as the shortest text that reads back to the same
// 32-bit value, a 64-bit float likewise in 64 bits; non-finite numbers as null; strings escape only
// the quotation mark, the backslash and control characters, ill-formed UTF-8 is repaired.
//
// Reading, in two steps: `parse` turns a text into a `Document` of generic values (members in
// text order, duplicates kept, numbers in the form they were written), refusing bad syntax with
// " at line {} column {}"; then records are filled from those values by declarative descriptions
// (`record`, `tagged`, see "Reading records"), whose refusals carry no position.
//
// Threads: any; a Writer or a Document belongs to one thread. Allocates.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/number_map.hpp"
#include "wire/text_arena.hpp"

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

// ==== Reader ====

// What a JSON value is. Numbers keep the form they were written in: a non-negative integer is
// unsigned 64-bit, a negative one signed 64-bit; a number with a fraction or an exponent, -0, and
// an integer beyond both 64-bit ranges is a 64-bit float.
enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

// One entry of a document's flat value list (pre-order: a container is followed by its contents;
// an object's contents alternate key, value). Not used directly: see `Value`. Twelve bytes, since a
// large document holds about one entry for every six bytes of its text: 64 bits of content (a
// number, a string's address, a container's span) and 32 bits holding the kind and a size.
class Node {
public:
  // Sizes and spans stay below this; `parse` refuses texts of this many bytes or more.
  static constexpr std::size_t size_limit = std::size_t{1} << 29;

  Kind kind() const noexcept { return static_cast<Kind>(tail_ & 7); }
  // string: bytes; array: elements; object: members
  std::size_t size() const noexcept { return tail_ >> 3; }
  std::uint64_t bits() const noexcept { return std::uint64_t{high_} << 32 | low_; }
  // container: how many entries it covers, itself included
  std::size_t span() const noexcept { return low_; }
  // string: into the parsed text, or into the document's decoded strings
  const char* chars() const noexcept { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(bits())); }

  void set(Kind kind, std::uint64_t bits, std::size_t size) noexcept {
    low_ = static_cast<std::uint32_t>(bits);
    high_ = static_cast<std::uint32_t>(bits >> 32);
    tail_ = static_cast<std::uint32_t>(size << 3) | static_cast<std::uint32_t>(kind);
  }

private:
  // Two halves rather than one 64-bit member, so that the entry needs only 4-byte alignment.
  std::uint32_t low_, high_;
  std::uint32_t tail_;
};
static_assert(sizeof(Node) == 12);

struct Member;

// One value of a `Document`: a small handle, valid while its document lives (moving the document
// keeps it valid). Each accessor is for its kind only; the caller checks `kind()` first.
class Value {
public:
  explicit Value(const Node* node) noexcept : node_(node) {}

  Kind kind() const noexcept { return node_->kind(); }
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer || kind() == Kind::floating;
  }
  bool boolean() const noexcept { return node_->bits() != 0; }
  std::uint64_t unsigned_integer() const noexcept { return node_->bits(); }
  std::int64_t signed_integer() const noexcept { return static_cast<std::int64_t>(node_->bits()); }
  double floating() const noexcept { return std::bit_cast<double>(node_->bits()); }
  // A string's text, escapes decoded, always well-formed UTF-8.
  std::string_view string() const noexcept { return {node_->chars(), node_->size()}; }
  // The elements of an array or the members of an object.
  std::size_t size() const noexcept { return node_->size(); }

  class Items;
  class Members;
  Items items() const noexcept;      // arrays
  Members members() const noexcept;  // objects, in text order, duplicates included

private:
  const Node* node_;
};

struct Member {
  std::string_view key;
  Value value;
};

// How many entries of the flat list a value covers, itself included.
inline std::size_t extent(const Node* node) noexcept {
  return node->kind() == Kind::array || node->kind() == Kind::object ? node->span() : 1;
}

class Value::Items {
public:
  class iterator {
  public:
    explicit iterator(const Node* at) noexcept : at_(at) {}
    Value operator*() const noexcept { return Value(at_); }
    iterator& operator++() noexcept {
      at_ += extent(at_);
      return *this;
    }
    bool operator==(const iterator&) const = default;

  private:
    const Node* at_;
  };
  Items(const Node* first, const Node* end) noexcept : first_(first), end_(end) {}
  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(end_); }

private:
  const Node* first_;
  const Node* end_;
};

class Value::Members {
public:
  class iterator {
  public:
    explicit iterator(const Node* key) noexcept : key_(key) {}
    Member operator*() const noexcept { return {Value(key_).string(), Value(key_ + 1)}; }
    iterator& operator++() noexcept {
      key_ += 1 + extent(key_ + 1);
      return *this;
    }
    bool operator==(const iterator&) const = default;

  private:
    const Node* key_;
  };
  Members(const Node* first, const Node* end) noexcept : first_(first), end_(end) {}
  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(end_); }

private:
  const Node* first_;
  const Node* end_;
};

class Parser;

// A parsed text: its values and the strings that had to be decoded. It points into the text it
// was parsed from, which must outlive it.
class Document {
public:
  Value root() const noexcept { return Value(nodes_.get()); }
  // Only whitespace may follow the value; else "trailing characters at line {} column {}".
  std::expected<void, std::string> check_end() const;

private:
  friend class Parser;
  std::string_view text_;
  std::size_t end_ = 0;  // where the value ended in the text
  // One block sized once from the text (see `count_value_marks`), filled from the start.
  std::unique_ptr<Node[]> nodes_;
  std::size_t node_count_ = 0;
  TextArena decoded_;  // strings with escapes
};

// Reads one JSON value that fills the whole text (whitespace around it aside). A refusal is the
// syntax fault followed by " at line {} column {}": lines count from 1, the column counts the bytes
// of that line up to the last one examined. Arrays and objects nest at most 127 levels. A text of
// 512 MiB or more (`Node::size_limit`) is refused whole, with "text of {} bytes is too large to read".
std::expected<Document, std::string> parse(std::string_view text);

// ---- Reading records ----
//
// A record is read from an object (members matched by exact key, in any order; unknown keys are
// skipped unseen; a key met twice is refused) or from an array of its members in declaration
// order. Each record type gets one description, and one `read_value` beside it that nested
// records, lists and messages find by argument-dependent lookup:
//
//   struct PointSpec { double time = 0; float value = 0; std::string curve; };
//
//   constexpr auto point_shape = wire::record<PointSpec>("struct PointSpec",
//       wire::required<&PointSpec::time>("time"),
//       wire::required<&PointSpec::value>("value"),
//       wire::defaulted<&PointSpec::curve>("curve"));      // missing: as in PointSpec{}
//
//   wire::Status read_value(wire::Value v, PointSpec& out, const wire::Context& cx) {
//     return wire::read_record(v, out, point_shape, cx);
//   }
//
// after which `wire::read<PointSpec>(value)` reads one, and a `std::vector<PointSpec>` or
// `std::optional<PointSpec>` member of another record reads by itself. A member's value rules
// come from its C++ type (`read_value` overloads below; `NumberMap` members go through
// `number_map`). A union tagged by a member and held in a std::variant is described by its kinds:
//
//   constexpr auto instrument_shape = wire::tagged<InstrumentSpec::Kind>(
//       "kind", "internally tagged enum InstrumentSpec",
//       wire::kind<InstrumentSpec::Kind, synth_shape>("synth"),   // each kind a `record`
//       wire::kind<InstrumentSpec::Kind, gm_shape>("gm"));
//   ... return wire::read_tagged(v, out.kind, instrument_shape, cx);
//
// and a text of such messages is read whole by `read_message`.
//
// Refusal texts, without position: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {found}, expected {}", "invalid value: {found}, expected {}" and
// "invalid length {}, expected {}".

using Status = std::expected<void, std::string>;

// How a refusal spells what it found. Client messages call a JSON null "null", the project
// document "unit value"; a record description may set the word for itself and what it holds.
struct Context {
  std::string_view null_word = "null";
};

// "boolean `true`", "integer `-1`", "floating point `60.5`", "string \"a\\\"b\"", the null word,
// "sequence" or "map".
std::string describe(Value value, const Context& context);

enum class Presence : std::uint8_t {
  required,   // missing: "missing field `{}`"; the array form must reach it
  optional,   // a std::optional: missing from an object gives none; the array form must reach it
  defaulted,  // missing, in either form: keeps its value in a default-made record
};

// One member of a record: its key, presence and reader (type-erased so that one routine reads every
// record). Made by `required`, `optional` and `defaulted`.
struct FieldRule {
  std::string_view key;
  Presence presence;
  Status (*read)(Value value, void* record, const Context& context);
};

template <class Record>
struct Field {
  FieldRule rule;
};

// A record's members in declaration order, and its name phrase ("struct LaneSpec"), from which the
// refusals make "invalid type: {}, expected struct LaneSpec" and "... with 11 elements".
struct RecordRule {
  std::string_view name;
  std::span<const FieldRule> fields;
  std::string_view null_word;  // empty: as the enclosing reader says
};

template <class Record, std::size_t Count>
struct Shape {
  using record_type = Record;
  std::string_view name;
  std::array<FieldRule, Count> fields;
  std::string_view null_word{};

  // The same description, naming a null found in this record or below it `word`.
  constexpr Shape spelling_null_as(std::string_view word) const {
    Shape copy = *this;
    copy.null_word = word;
    return copy;
  }
  constexpr RecordRule rule() const { return {name, fields, null_word}; }
};

// The description of a record: its name phrase and its members in declaration order (at most 64).
template <class Record, class... Fields>
constexpr Shape<Record, sizeof...(Fields)> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<Fields, Field<Record>> && ...), "every member must belong to the record");
  static_assert(sizeof...(Fields) <= 64);
  return {name, {fields.rule...}};
}

// Members of a record, by member pointer: `wire::required<&LaneSpec::gain>("gain")`.
template <auto member>
constexpr auto required(std::string_view key);
template <auto member>
constexpr auto optional(std::string_view key);
template <auto member>
constexpr auto defaulted(std::string_view key);

// What a record's members come from: an object or an array, which for one kind of a tagged union
// also holds the tag (the member `tag_key`, or the first element).
struct Content {
  Value container;
  bool tagged = false;
  std::string_view tag_key{};
};

Status read_fields(const Content& content, void* record, const RecordRule& rule, const Context& context);
Status read_record(Value value, void* record, const RecordRule& rule, const Context& context);

// A union of record kinds tagged by one member: its tag key, name phrase ("internally tagged enum
// ClientMessage"), each kind's tag and reader, in the order that "unknown variant" lists them.
using KindReader = Status (*)(const Content& content, void* target, const Context& context);

struct UnionRule {
  std::string_view tag_key;
  std::string_view name;
  std::span<const std::string_view> tags;
  std::span<const KindReader> readers;
  std::string_view null_word;
};

template <class Variant, std::size_t Count>
struct Union {
  std::string_view tag_key;
  std::string_view name;
  std::array<std::string_view, Count> tags;
  std::array<KindReader, Count> readers;
  std::string_view null_word{};

  constexpr Union spelling_null_as(std::string_view word) const {
    Union copy = *this;
    copy.null_word = word;
    return copy;
  }
  constexpr UnionRule rule() const { return {tag_key, name, tags, readers, null_word}; }
};

template <class Variant>
struct Alternative {
  std::string_view tag;
  KindReader read;
};

// One kind of a union held in a std::variant: its tag and the record description of its members,
// `wire::kind<ClientMessage::Kind, note_on_shape>("noteOn")`. The description must be a constexpr
// variable at namespace scope.
template <class Variant, const auto& shape>
constexpr Alternative<Variant> kind(std::string_view tag);

// The description of a tagged union held in a std::variant, kinds in their listed order.
template <class Variant, class... Alternatives>
constexpr Union<Variant, sizeof...(Alternatives)> tagged(std::string_view tag_key, std::string_view name,
                                                         Alternatives... alternatives) {
  static_assert((std::is_same_v<Alternatives, Alternative<Variant>> && ...));
  return {tag_key, name, {alternatives.tag...}, {alternatives.read...}};
}

template <class Record, std::size_t Count>
Status read_record(Value value, Record& out, const Shape<Record, Count>& shape, const Context& context) {
  return read_record(value, &out, shape.rule(), context);
}

template <class Variant, std::size_t Count>
Status read_tagged(Value value, Variant& out, const Union<Variant, Count>& shape, const Context& context) {
  return read_tagged(value, &out, shape.rule(), context);
}

// One value read as a T, by T's `read_value`.
template <class T>
std::expected<T, std::string> read(Value value, const Context& context = {});

// One message text read as a union: `parse_tagged`, then the chosen kind's members from the
// values (refusals without position), then only whitespace may follow ("trailing characters",
// with its position).
template <class Variant, std::size_t Count>
std::expected<Variant, std::string> read_message(std::string_view text, const Union<Variant, Count>& shape);

// Reads a union from an object holding the tag member or an array whose first element is the
// tag. Refusals: "missing field `{}`" and "duplicate field `{}`" for the tag, "invalid type: {},
// expected variant identifier", "unknown variant `{}`, expected one of `a`, `b`, ...", and
// "invalid type: {}, expected {name}" for any other value.
Status read_tagged(Value value, void* target, const UnionRule& rule, const Context& context);

// The first phase of reading one message of a tagged union: the whole text into values, checking
// its shape and tag as it goes. Refusals with their position: syntax as in `parse`; the text must
// be an object or an array ("invalid type: {}, expected {name}"); the tag as in `read_tagged`.
// Nothing is said yet about what follows the value (see `Document::check_end`).
std::expected<Document, std::string> parse_tagged(std::string_view text, const UnionRule& rule);

// The name-to-number map of sends and insert parameters: an object whose values are all numbers
// (a key met twice keeps its later value), or any array, read as the empty map; anything else is
// refused with "data did not match any variant of untagged enum MapOrList".
using NumberMap = native_engine::NumberMap;
std::expected<NumberMap, std::string> number_map(Value value);

// Value rules by member type. Unsigned integers take integers in range ("invalid value" outside,
// "invalid type" for anything else, 60.0 included); floats take any number (to the nearest value,
// a 32-bit float beyond its range becoming infinite); a std::optional takes null as none.
Status read_value(Value value, bool& out, const Context& context);
Status read_value(Value value, std::uint8_t& out, const Context& context);
Status read_value(Value value, std::uint16_t& out, const Context& context);
Status read_value(Value value, std::uint32_t& out, const Context& context);
Status read_value(Value value, std::uint64_t& out, const Context& context);
Status read_value(Value value, float& out, const Context& context);
Status read_value(Value value, double& out, const Context& context);
Status read_value(Value value, std::string& out, const Context& context);
Status read_value(Value value, NumberMap& out, const Context& context);
template <class T>
Status read_value(Value value, std::optional<T>& out, const Context& context);
template <class T>
Status read_value(Value value, std::vector<T>& out, const Context& context);
template <class T>
Status read_value(Value value, std::unique_ptr<T>& out, const Context& context);

// A number as the nearest 32-bit / 64-bit float (the value must be a number).
float to_f32(Value number) noexcept;
double to_f64(Value number) noexcept;

// Refusal helpers for readers that check more than these rules.
std::string invalid_type(Value found, std::string_view expected, const Context& context);

// ---- implementation ----

inline Value::Items Value::items() const noexcept { return {node_ + 1, node_ + node_->span()}; }
inline Value::Members Value::members() const noexcept { return {node_ + 1, node_ + node_->span()}; }

namespace detail {
template <class Pointer>
struct member_pointer;
template <class Record, class Member>
struct member_pointer<Member Record::*> {
  using record = Record;
  using type = Member;
};
template <auto member>
using record_of = typename member_pointer<decltype(member)>::record;

template <auto member>
Status read_member(Value value, void* record, const Context& context) {
  return read_value(value, static_cast<record_of<member>*>(record)->*member, context);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Variant, const auto& shape>
Status read_kind(const Content& content, void* target, const Context& context) {
  using Record = typename std::remove_cvref_t<decltype(shape)>::record_type;
  Record record{};
  if (auto status = read_fields(content, &record, shape.rule(), context); !status) return status;
  static_cast<Variant*>(target)->template emplace<Record>(std::move(record));
  return {};
}
}  // namespace detail

template <auto member>
constexpr auto required(std::string_view key) {
  return Field<detail::record_of<member>>{{key, Presence::required, &detail::read_member<member>}};
}

template <auto member>
constexpr auto optional(std::string_view key) {
  static_assert(detail::is_optional<typename detail::member_pointer<decltype(member)>::type>::value,
                "an optional member is a std::optional");
  return Field<detail::record_of<member>>{{key, Presence::optional, &detail::read_member<member>}};
}

template <auto member>
constexpr auto defaulted(std::string_view key) {
  return Field<detail::record_of<member>>{{key, Presence::defaulted, &detail::read_member<member>}};
}

template <class Variant, const auto& shape>
constexpr Alternative<Variant> kind(std::string_view tag) {
  return {tag, &detail::read_kind<Variant, shape>};
}

template <class T>
Status read_value(Value value, std::optional<T>& out, const Context& context) {
  if (value.kind() == Kind::null) {
    out.reset();
    return {};
  }
  return read_value(value, out.emplace(), context);
}

template <class T>
Status read_value(Value value, std::vector<T>& out, const Context& context) {
  if (value.kind() != Kind::array) return std::unexpected(invalid_type(value, "a sequence", context));
  out.clear();
  out.reserve(value.size());
  for (Value item : value.items())
    if (auto status = read_value(item, out.emplace_back(), context); !status) return status;
  return {};
}

template <class T>
Status read_value(Value value, std::unique_ptr<T>& out, const Context& context) {
  out = std::make_unique<T>();
  return read_value(value, *out, context);
}

template <class T>
std::expected<T, std::string> read(Value value, const Context& context) {
  T out{};
  if (auto status = read_value(value, out, context); !status) return std::unexpected(std::move(status).error());
  return out;
}

template <class Variant, std::size_t Count>
std::expected<Variant, std::string> read_message(std::string_view text, const Union<Variant, Count>& shape) {
  auto document = parse_tagged(text, shape.rule());
  if (!document) return std::unexpected(std::move(document).error());
  Variant out;
  if (auto status = read_tagged(document->root(), &out, shape.rule(), Context{}); !status)
    return std::unexpected(std::move(status).error());
  if (auto status = document->check_end(); !status) return std::unexpected(std::move(status).error());
  return out;
}

}  // namespace native_engine::wire
