// wire read_records: the second step of reading, records filled from a parsed document's values
// by declarative descriptions (`record`, `tagged`), whose refusals carry no position.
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
//
// Threads: any; pure functions over one thread's document. Allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/number_map.hpp"
#include "wire/parser.hpp"

namespace native_engine::wire {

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
