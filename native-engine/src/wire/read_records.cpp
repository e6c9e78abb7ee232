// Reading values into records: the descriptions' fields and tags, and the plain values.
#include "wire/read_records.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.hpp"
#include "wire/refusals.hpp"

namespace native_engine::wire {
namespace {

// "floating point" digits: the shortest text that reads back, with ".0" on a whole number.
std::string float_text(double value) {
  auto digits = text::shortest(value);
  // The search for "n" catches "inf" and "nan", which must not get a fraction. So 60 becomes
  // "60.0", while 60.5 and any text with an exponent stay as they are.
  if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
  return digits;
}

// Works on decoded code points, not bytes. Beyond the ASCII and C1 controls it covers the soft
// hyphen, zero-width characters, line separators, direction marks and the byte order mark. The
// no-break space 0xA0 lies just past the C1 range and counts as visible.
bool is_invisible(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// A text between double quotes as a refusal shows it: quotes and backslashes escaped, and every
// control or invisible character as \u{hex}.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t at = 0; at < value.size();) {
    const auto lead = static_cast<unsigned char>(value[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask strips the UTF-8 length bits from the lead byte, then each continuation byte adds
    // six bits. For C3 A9 the length is 2, C3 & 1F gives 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && at + i < value.size(); ++i)
      c = (c << 6) | (static_cast<unsigned char>(value[at + i]) & 0x3F);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_invisible(c)) {
          char hex[12];
          auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex, end);
          out += '}';
        } else {
          out.append(value.substr(at, length));
        }
    }
    at += length;
  }
  out += '"';
  return out;
}

std::string elements(std::size_t count) {
  return count == 1 ? std::string("1 element") : text::fill("{} elements", count);
}

// The innermost description that sets a word wins, and its word passes down to everything read
// below it. Applying this twice with the same rule changes nothing, so read_record may hand its
// result to read_fields.
Context inner_context(const Context& outer, std::string_view null_word) {
  return null_word.empty() ? outer : Context{null_word};
}

}  // namespace

std::string describe(Value value, const Context& context) {
  switch (value.kind()) {
    case Kind::null: return std::string(context.null_word);
    case Kind::boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return text::fill("integer `{}`", value.unsigned_integer());
    case Kind::signed_integer: return text::fill("integer `{}`", value.signed_integer());
    case Kind::floating: return text::fill("floating point `{}`", float_text(value.floating()));
    case Kind::string: return "string " + debug_quoted(text::echo(value.string()));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

std::string invalid_type(Value found, std::string_view expected, const Context& context) {
  return text::fill("invalid type: {}, expected {}", describe(found, context), expected);
}

// Fills an existing record in place and stops at the first refusal, so members read before it keep
// their new values. Callers that need all or nothing must read into a temporary, as
// detail::read_kind does.
Status read_fields(const Content& content, void* record, const RecordRule& rule, const Context& outer) {
  const Context context = inner_context(outer, rule.null_word);
  const auto fields = rule.fields;
  if (content.container.kind() == Kind::object) {
    // One bit per field, by its index in the description; this is why `record` caps the members at
    // 64.
    std::uint64_t seen = 0;
    for (const auto [key, value] : content.container.members()) {
      // The tag was already consumed by read_tagged, which also refuses a repeated one. Skipping
      // it before the lookup means a field with the same key would never receive it.
      if (content.tagged && key == content.tag_key) continue;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) continue;  // not looked at
      // Tested before the second value is read, so a repeated key is reported even if that value
      // is also malformed. Unknown keys have no bit and may repeat.
      if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(key));
      seen |= std::uint64_t{1} << i;
      if (auto status = fields[i].read(value, record, context); !status) return status;
    }
    // Walks the description, not the document, so with several members missing the first in
    // declaration order is named. Absent optional and defaulted members keep what the record
    // already held.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i)))
        return std::unexpected(missing_field(fields[i].key));
    return {};
  }
  auto items = content.container.items();
  auto item = items.begin();
  std::size_t count = content.container.size();
  if (content.tagged) {
    // Safe to step over: a tagged array has at least the element in which read_tagged found the
    // tag. Lengths in the refusals below therefore leave the tag out.
    ++item;
    --count;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (used < count) {
      // Elements match fields by position alone. A null in a defaulted field's place still goes to
      // that field's reader and doesn't select the default.
      if (auto status = fields[i].read(*item, record, context); !status) return status;
      ++item;
      // For fields time, value (both required) and curve (defaulted), [1.5, 2] is accepted and
      // curve is untouched. With [1.5] the loop stops at i = 1: "invalid length 1, expected ...
      // with 3 elements".
      ++used;
    } else if (fields[i].presence != Presence::defaulted) {
      return std::unexpected(
          text::fill("invalid length {}, expected {} with {}", i, rule.name, elements(fields.size())));
    }
  }
  // Elements can be left over only when every field took one, so `used` equals the field count
  // here. Four elements for three fields give "invalid length 4, expected 3 elements in sequence".
  if (count > used)
    return std::unexpected(text::fill("invalid length {}, expected {} in sequence", count, elements(used)));
  return {};
}

Status read_record(Value value, void* record, const RecordRule& rule, const Context& outer) {
  const Context context = inner_context(outer, rule.null_word);
  if (value.kind() != Kind::object && value.kind() != Kind::array)
    return std::unexpected(invalid_type(value, rule.name, context));
  return read_fields(Content{value}, record, rule, context);
}

Status read_tagged(Value value, void* target, const UnionRule& rule, const Context& outer) {
  const Context context = inner_context(outer, rule.null_word);
  std::optional<std::size_t> chosen;
  if (value.kind() == Kind::object) {
    // The whole object is scanned even after the tag is found, because the tag may stand anywhere
    // and a second one must be refused before any member is read.
    for (const auto [key, member] : value.members()) {
      if (key != rule.tag_key) continue;
      if (chosen) return std::unexpected(duplicate_field(rule.tag_key));
      auto found = find_tag(member, rule, context);
      if (!found) return std::unexpected(std::move(found).error());
      chosen = *found;
    }
  } else if (value.kind() == Kind::array) {
    // An empty array leaves `chosen` unset and so gets the same "missing field" refusal as an
    // object without the tag.
    if (value.size() != 0) {
      auto found = find_tag(*value.items().begin(), rule, context);
      if (!found) return std::unexpected(std::move(found).error());
      chosen = *found;
    }
  } else {
    return std::unexpected(invalid_type(value, rule.name, context));
  }
  if (!chosen) return std::unexpected(missing_field(rule.tag_key));
  // The index found among the tags selects the reader, so the rule's tags and readers must stay in
  // the same order. Readers made by `kind` replace the target only once the whole record has been
  // read.
  return rule.readers[*chosen](Content{value, true, rule.tag_key}, target, context);
}

float to_f32(Value number) noexcept {
  switch (number.kind()) {
    // Converted straight from the integer, since going through double could round twice: 2^60 +
    // 2^36 + 1 would first lose the 1, then fall as a tie to 2^60 instead of rising to 2^60 +
    // 2^37.
    case Kind::unsigned_integer: return static_cast<float>(number.unsigned_integer());
    case Kind::signed_integer: return static_cast<float>(number.signed_integer());
    default: break;
  }
  const double value = number.floating();
  // Round to nearest; past the midpoint between the largest float and 2^128 lies infinity.
  constexpr double midpoint = 0x1.ffffffp127;
  // Converting a double outside float's range is undefined in C++, so these values are settled by
  // hand. 3.4028235e38 lies just above the largest float but below the midpoint and becomes that
  // float; 1e39 becomes infinity. NaN fails the comparison and goes to the plain cast.
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    const float outer = std::fabs(value) >= midpoint ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return std::signbit(value) ? -outer : outer;
  }
  return static_cast<float>(value);
}

// Integers beyond 2^53 may lose their low digits here. As in to_f32, the caller must have checked
// is_number, because the default branch takes whatever is left as floating.
double to_f64(Value number) noexcept {
  switch (number.kind()) {
    case Kind::unsigned_integer: return static_cast<double>(number.unsigned_integer());
    case Kind::signed_integer: return static_cast<double>(number.signed_integer());
    default: return number.floating();
  }
}

namespace {

template <class Int>
Status read_unsigned(Value value, Int& out, std::string_view word, const Context& context) {
  // The range is tested before the narrowing cast, which would otherwise wrap 256 to 0 for an
  // 8-bit field. On refusal `out` is left as it was.
  if (value.kind() == Kind::unsigned_integer && value.unsigned_integer() <= std::numeric_limits<Int>::max()) {
    out = static_cast<Int>(value.unsigned_integer());
    return {};
  }
  // Integers that don't fit are a value error: 300 or -1 for a u8 gives "invalid value: integer
  // `300`, expected u8" or its like. A 60.0 falls through to "invalid type".
  if (value.kind() == Kind::unsigned_integer || value.kind() == Kind::signed_integer)
    return std::unexpected(text::fill("invalid value: {}, expected {}", describe(value, context), word));
  return std::unexpected(invalid_type(value, word, context));
}

}  // namespace

Status read_value(Value value, bool& out, const Context& context) {
  if (value.kind() != Kind::boolean) return std::unexpected(invalid_type(value, "a boolean", context));
  out = value.boolean();
  return {};
}

Status read_value(Value value, std::uint8_t& out, const Context& context) {
  return read_unsigned(value, out, "u8", context);
}

Status read_value(Value value, std::uint16_t& out, const Context& context) {
  return read_unsigned(value, out, "u16", context);
}

Status read_value(Value value, std::uint32_t& out, const Context& context) {
  return read_unsigned(value, out, "u32", context);
}

Status read_value(Value value, std::uint64_t& out, const Context& context) {
  return read_unsigned(value, out, "u64", context);
}

Status read_value(Value value, float& out, const Context& context) {
  // Integers pass too, so 60 and 60.0 read alike. A number too large for a float isn't refused;
  // callers that need finite values must check for infinity themselves.
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f32", context));
  out = to_f32(value);
  return {};
}

Status read_value(Value value, double& out, const Context& context) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64", context));
  out = to_f64(value);
  return {};
}

Status read_value(Value value, std::string& out, const Context& context) {
  if (value.kind() != Kind::string) return std::unexpected(invalid_type(value, "a string", context));
  out.assign(value.string());
  return {};
}

std::expected<NumberMap, std::string> number_map(Value value) {
  // The elements aren't inspected, so even a non-empty array gives an empty map.
  if (value.kind() == Kind::array) return NumberMap{};
  const auto refusal = std::unexpected(std::string("data did not match any variant of untagged enum MapOrList"));
  if (value.kind() != Kind::object) return refusal;
  NumberMap map;
  for (const auto [key, number] : value.members()) {
    if (!number.is_number()) return refusal;
    // Unlike a record's members, a repeated name is no error: {"a": 1, "a": 2} gives a = 2.
    map.insert_or_assign(std::string(key), to_f32(number));
  }
  return map;
}

Status read_value(Value value, NumberMap& out, const Context&) {
  // Built apart and moved in only on success, so a refusal leaves the earlier map whole. The
  // context goes unused because the refusal has a fixed text that never spells the value found.
  auto map = number_map(value);
  if (!map) return std::unexpected(std::move(map).error());
  out = std::move(*map);
  return {};
}

}  // namespace native_engine::wire
