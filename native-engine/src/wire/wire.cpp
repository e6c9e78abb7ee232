/*
 * Turns JSON text into a flat list of nodes, reads such nodes into records by tables of rules, and
 * writes JSON. Parsing is one recursive pass over a list sized beforehand: a value appends its
 * node, and a container fills in its span and count after its members are read. A string without
 * escapes stays a view of the parsed text, so that text must outlive the document. The readers
 * walk the nodes and hand back a refusal text on failure, with a context that says how null is
 * named. The writer shares no state with the parser.
 */
#include "wire/wire.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/text.hpp"
#include "wire/value_marks.hpp"

namespace native_engine::wire {
namespace {

// A large document's value list is one block of many megabytes, written once from start to end;
// in 4 KB pages the first touch of each page costs more than the parsing that fills it. Large
// pages for this one block (where the system offers them on request) take that cost away.
void ask_for_large_pages(const void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
  // The start is rounded up and the end down, so the request covers whole large pages inside the
  // block and no neighbouring memory. A block from 3 MiB to 9 MiB gives the range 4 MiB to 8 MiB;
  // a block without a whole aligned page leaves the end at or below the start, and nothing is
  // asked.
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + large_page - 1) & ~(large_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(large_page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)block;
  (void)bytes;
#endif
}

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : value) {
    // Where char is signed, a byte from 0x80 up would compare as negative and be taken for a
    // control character below.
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
  // Large enough for the shortest form of a float or double and for the digits of a 64-bit
  // integer, so the error code needs no look.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

Writer::Writer(std::size_t reserve) { out_.reserve(reserve); }

// Puts the commas between siblings. An open container has one flag, set once something was written
// in it; a key passes through here too, and after_key_ then lets its value follow without a comma.
// In {"a":1,"b":2} the flag is false at "a" and true at "b", which gives the one comma. At the
// outermost level there is no flag and no comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

Writer& Writer::begin_object() {
  // Runs before the new level is pushed, because the comma belongs to the surrounding container.
  before_value();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

// Must pair with begin_object(): the flag popped here is the one pushed there, and popping an
// empty list is undefined.
Writer& Writer::end_object() {
  out_ += '}';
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

// The name is escaped but not repaired, so it has to be valid UTF-8. A value must follow, since
// after_key_ suppresses the next comma.
Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  // Invalid UTF-8 is repaired before escaping, so a string of arbitrary bytes can be handed in;
  // valid text is written directly.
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

// A float has its own overload because the shortest digits depend on the type: 0.1f is written as
// 0.1, while the same value as a double would need many more digits.
Writer& Writer::number(float value) {
  // JSON has no infinity or NaN. The test stands before before_value(), because null() calls that
  // itself and a second call inside an array would add a stray comma.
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

// The text is added unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// A later value for the same key replaces the earlier one. The value is written raw, so it must
// already be JSON; plain text goes through set_string().
SortedObject& SortedObject::set(std::string key, std::string json_value) {
  members_.insert_or_assign(std::move(key), std::move(json_value));
  return *this;
}

SortedObject& SortedObject::set_string(std::string key, std::string_view value) {
  return set(std::move(key), quoted(value));
}

// The writer may be in the middle of a larger document, since begin_object() settles the comma
// before the brace.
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
  // Two more bytes for the quotes; a value with escapes makes the buffer grow beyond this.
  Writer writer(value.size() + 2);
  writer.string(value);
  return std::move(writer).take();
}

// ==== Reader ====

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";

// Exactly the blanks that JSON permits; isspace() would also accept the vertical tab and the form
// feed.
bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text that did not fit a 64-bit float was too large (rather than too small):
// the decimal exponent of its first significant digit decides.
bool overflows(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const auto mantissa_end = std::min(number.find_first_of("eE"), number.size());
  const auto point = std::min(number.find('.'), mantissa_end);
  std::int64_t magnitude;
  // With a nonzero first digit the place of the point gives the exponent: 123.4 has its point at
  // index 3, so the magnitude is 2.
  if (number.front() != '0') {
    magnitude = static_cast<std::int64_t>(point) - 1;
  } else {
    // For a number below one, the first nonzero digit decides: in 0.001 it stands at index 4, so
    // the magnitude is -3.
    const auto first = number.find_first_not_of("0.", 0);
    magnitude = -static_cast<std::int64_t>(std::min(first, mantissa_end) - 1);
  }
  std::int64_t exponent = 0;
  if (mantissa_end < number.size()) {
    auto digits = number.substr(mantissa_end + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // A number that did not fit lies far from 1, so the sign of the sum is enough: 1e400 gives 400
  // and 1e-400 gives -400.
  return magnitude + exponent > 0;
}

// "floating point" digits: the shortest text that reads back, with ".0" on a whole number.
std::string float_text(double value) {
  auto digits = text::shortest(value);
  // A point, an exponent or the "n" of inf and nan marks digits that are left as they are; 5
  // becomes 5.0, so that it cannot be mistaken for an integer in a refusal.
  if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
  return digits;
}

// Characters that leave no trace or disturb the text around them when shown raw: controls, the
// soft hyphen, zero-width and direction marks, line separators and the byte order mark.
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
    // The length comes from the lead byte alone, so the text is expected to be valid UTF-8. A
    // character cut off at the end still reads nothing past it: the loop below tests the size and
    // substr() shortens itself.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte. For 0xC3 0xA9 the length is 2 and the mask
    // 0x1F, which leaves 3; the next byte adds 0x29, giving 0xE9.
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

std::string unknown_variant(std::string_view found, std::span<const std::string_view> tags) {
  std::string expected;
  if (tags.empty()) {
    expected = "there are no variants";
  } else if (tags.size() == 1) {
    expected = text::fill("`{}`", tags[0]);
  } else if (tags.size() == 2) {
    expected = text::fill("`{}` or `{}`", tags[0], tags[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < tags.size(); ++i) expected += text::fill(i == 0 ? "`{}`" : ", `{}`", tags[i]);
  }
  return text::fill("unknown variant `{}`, expected {}", text::echo(found), expected);
}

std::string missing_field(std::string_view key) { return text::fill("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return text::fill("duplicate field `{}`", key); }

std::string elements(std::size_t count) {
  return count == 1 ? std::string("1 element") : text::fill("{} elements", count);
}

std::string variant_identifier_fault(Value found, const Context& context) {
  return invalid_type(found, "variant identifier", context);
}

// The position of the tag among the union's tags, or the refusal.
std::expected<std::size_t, std::string> find_tag(Value tag, const UnionRule& rule, const Context& context) {
  if (tag.kind() != Kind::string) return std::unexpected(variant_identifier_fault(tag, context));
  const auto found = std::find(rule.tags.begin(), rule.tags.end(), tag.string());
  if (found == rule.tags.end()) return std::unexpected(unknown_variant(tag.string(), rule.tags));
  // This position also selects the reader in read_tagged(), so a rule's tags and readers must
  // stand in the same order.
  return static_cast<std::size_t>(found - rule.tags.begin());
}

// A rule without a null word of its own inherits the surrounding one; otherwise its word holds for
// everything read beneath it.
Context inner_context(const Context& outer, std::string_view null_word) {
  return null_word.empty() ? outer : Context{null_word};
}

// A document's entries hold sizes and spans in fewer than 32 bits: a text that could need more is
// not read at all.
Status check_size(std::string_view text) {
  // A node takes up at least one byte of text, so a bound on the bytes also bounds the node spans
  // and the string sizes.
  if (text.size() < Node::size_limit) return {};
  return std::unexpected(text::fill("text of {} bytes is too large to read", text.size()));
}

}  // namespace

// A decimal number m x 10^p. When m is below 2^53 and |p| at most 22, both m and 10^|p| are exact
// doubles, so one multiplication or division gives the correctly rounded value: the same double
// that std::from_chars reads from the text, found without it.
struct ExactDecimal {
  static constexpr std::uint64_t largest_mantissa = (std::uint64_t{1} << 53) - 1;

  std::uint64_t mantissa;
  std::int64_t power;
  // Once false it stays false, and exactly() then gives no value.
  bool fits;

  void add_fraction_digit(int digit) noexcept {
    const auto d = static_cast<std::uint64_t>(digit);
    // Dividing the limit tests whether the next digit fits before the mantissa is multiplied. For
    // 12.5 the mantissa goes from 12 to 125 and the power from 0 to -1, so exactly() returns 125 /
    // 10.
    if (fits && mantissa <= (largest_mantissa - d) / 10) {
      mantissa = mantissa * 10 + d;
      --power;
    } else {
      fits = false;
    }
  }

  std::optional<double> exactly() const noexcept {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // The power also includes a written exponent: 12.5e3 arrives as mantissa 125 and power 2, and
    // gives 125 * 100. The range test also keeps the index inside the table.
    if (!fits || power < -22 || power > 22) return std::nullopt;
    const auto m = static_cast<double>(mantissa);
    return power >= 0 ? m * powers[power] : m / powers[-power];
  }
};

// Reads text into a document's flat value list. Positions follow one rule: a fault found in what
// was already taken in (a bad escape, a number that ends badly) is reported at the last byte taken;
// a fault found by looking at the next byte without taking it (a missing comma, an unexpected end)
// at that byte.
class Parser {
public:
  Parser(std::string_view text, Document& document) : text_(text), document_(document) {
    document_.text_ = text;
  }

  // The list is sized once and never grows or moves.
  void reserve() {
    // Keys are nodes too, and each follows a "{" or a comma. In [1,{"a":2}] the marks are "[",
    // ",", "{" and ":", so the capacity is 5: two containers, one key and two numbers.
    capacity_ = count_value_marks(text_) + 1;
    document_.nodes_ = std::make_unique_for_overwrite<Node[]>(capacity_);
    ask_for_large_pages(document_.nodes_.get(), capacity_ * sizeof(Node));
  }

  bool value();
  bool tagged(const UnionRule& rule);
  bool rest_is_blank() {
    if (peek() != -1) return fail_looking("trailing characters");
    return true;
  }
  std::size_t at() const noexcept { return at_; }
  void skip_to(std::size_t at) noexcept { at_ = at; }
  // Stores where the outermost value ended, which is where check_end() resumes.
  void mark_end() noexcept { document_.end_ = at_; }

  std::string fault() const {
    const auto before = text_.substr(0, fault_at_);
    const auto line_start = before.rfind('\n');
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto column = line_start == std::string_view::npos ? fault_at_ : fault_at_ - line_start - 1;
    return text::fill("{} at line {} column {}", fault_text_, static_cast<std::size_t>(line), column);
  }

private:
  // The false result lets a caller report and give up in one statement. Position at_ is already
  // past the last byte taken, so it serves as the count.
  bool fail_taken(std::string text) {
    fault_text_ = std::move(text);
    fault_at_ = at_;
    return false;
  }
  bool fail_looking(std::string text) {
    fault_text_ = std::move(text);
    // One more than at_, to count in the byte that was only looked at; at the end of the text
    // there is no such byte and the size stands instead.
    fault_at_ = std::min(at_ + 1, text_.size());
    return false;
  }
  // A fault of the message's shape found inside its outermost container: reported after the
  // blanks that follow, and after the container's closing bracket when that comes next.
  bool fail_shape(std::string text, char closing) {
    if (peek() == closing) ++at_;
    return fail_taken(std::move(text));
  }

  // The next byte after blanks, or -1 at the end of the text.
  int peek() noexcept {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    // Converted as unsigned so that no byte can be mistaken for the end: 0xFF gives 255, not -1.
    return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1;
  }

  // Nodes are appended in the order of the text: a container before its members, a key before its
  // value.
  void push(Kind kind, std::uint64_t bits = 0, std::size_t size = 0) {
    if (document_.node_count_ == capacity_) [[unlikely]] grow();
    document_.nodes_[document_.node_count_++].set(kind, bits, size);
  }
  // Not reached when the count of marks bounds the values, as it does; kept so that a fault in
  // that reasoning costs time, never memory safety.
  void grow() {
    // The added one lets the list grow from a capacity of zero.
    capacity_ = 2 * capacity_ + 1;
    auto larger = std::make_unique_for_overwrite<Node[]>(capacity_);
    std::copy_n(document_.nodes_.get(), document_.node_count_, larger.get());
    document_.nodes_ = std::move(larger);
  }
  // The node pushed last, which is the value just read if that was a string or another plain
  // value. After a container it would be the container's last descendant, so callers use it after
  // plain values.
  Value last() const noexcept { return Value(&document_.nodes_[document_.node_count_ - 1]); }

  bool word(std::string_view rest);
  bool number(bool positive);
  bool string();
  bool escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool container(char opening, const UnionRule* tag);
  bool tag_value(const UnionRule& rule);
  bool colon() {
    const int c = peek();
    if (c == ':') {
      ++at_;
      return true;
    }
    return fail_looking(c == -1 ? "EOF while parsing an object" : "expected `:`");
  }

  std::string_view text_;
  Document& document_;
  std::size_t at_ = 0;
  int depth_left_ = 128;
  std::string fault_text_;
  std::size_t fault_at_ = 0;
  std::string decoded_;  // the string being decoded, when it has escapes
  std::size_t capacity_ = 0;  // of the document's value list
};

// Chooses by one byte. Letters, the minus sign and the opening quote are taken here; digits and
// brackets are left for number() and container() to take.
bool Parser::value() {
  const int c = peek();
  switch (c) {
    case -1: return fail_looking(std::string(eof_value));
    case 'n':
      ++at_;
      if (!word("ull")) return false;
      push(Kind::null);
      return true;
    case 't':
      ++at_;
      if (!word("rue")) return false;
      push(Kind::boolean, 1);
      return true;
    case 'f':
      ++at_;
      if (!word("alse")) return false;
      push(Kind::boolean, 0);
      return true;
    case '-': ++at_; return number(false);
    case '"': ++at_; return string();
    case '[': return container('[', nullptr);
    case '{': return container('{', nullptr);
    default:
      if (is_digit(static_cast<char>(c))) return number(true);
      return fail_looking("expected value");
  }
}

// The end of the text and a wrong letter are different faults: "nul" ends too early, "nux" is not
// the word. What follows the word is not looked at, so "nullx" passes here and is refused as
// trailing characters by rest_is_blank().
bool Parser::word(std::string_view rest) {
  for (char expected : rest) {
    if (at_ == text_.size()) return fail_taken(std::string(eof_value));
    if (text_[at_++] != expected) return fail_taken("expected ident");
  }
  return true;
}

// Starts at the first digit, with a minus sign already taken. A number without point or exponent
// is kept as an integer while it fits 64 bits; others become doubles, first by the exact short way
// and otherwise through std::from_chars.
bool Parser::number(bool positive) {
  // Steps back over the sign, so that the text given to std::from_chars includes it.
  const std::size_t start = positive ? at_ : at_ - 1;
  const auto size = text_.size();
  if (at_ == size) return fail_taken(std::string(eof_value));
  const char first = text_[at_++];
  std::uint64_t whole = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero stands alone: 01 is refused at the 1, while 0.5 and 0e1 go on.
    if (at_ < size && is_digit(text_[at_])) return fail_looking("invalid number");
  } else if (first >= '1' && first <= '9') {
    whole = static_cast<std::uint64_t>(first - '0');
    for (; at_ < size && is_digit(text_[at_]); ++at_) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Tests before multiplying. 18446744073709551615 still fits; with a last digit of 6 the
      // number turns into a float, and the loop goes on just to take the remaining digits.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      else if (!is_float) whole = whole * 10 + digit;
    }
  } else {
    return fail_taken("invalid number");
  }
  // All the digits as one integer below 2^53 and a power of ten, while they fit: see exactly().
  ExactDecimal decimal{whole, 0, !is_float && whole <= ExactDecimal::largest_mantissa};
  if (at_ < size && text_[at_] == '.') {
    ++at_;
    is_float = true;
    if (at_ == size) return fail_looking(std::string(eof_value));
    if (!is_digit(text_[at_])) return fail_looking("invalid number");
    for (; at_ < size && is_digit(text_[at_]); ++at_) decimal.add_fraction_digit(text_[at_] - '0');
  }
  if (at_ < size && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    is_float = true;
    const bool negative = at_ < size && text_[at_] == '-';
    if (at_ < size && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (at_ == size) return fail_taken(std::string(eof_value));
    if (!is_digit(text_[at_])) {
      ++at_;
      return fail_taken("invalid number");
    }
    std::int64_t exponent = 0;
    for (; at_ < size && is_digit(text_[at_]); ++at_) exponent = std::min<std::int64_t>(exponent * 10 + (text_[at_] - '0'), 100'000);
    decimal.power += negative ? -exponent : exponent;
  }
  if (!is_float) {
    if (positive) {
      push(Kind::unsigned_integer, whole);
      return true;
    }
    // An integer cannot hold the sign of -0, so it is kept as a floating negative zero.
    if (whole == 0) {
      push(Kind::floating, std::bit_cast<std::uint64_t>(-0.0));
      return true;
    }
    // A magnitude of exactly 2^63 is the last one that fits a signed integer; a larger negative
    // number goes on to the floating path.
    if (whole <= std::uint64_t{1} << 63) {
      // Two's complement wrap: 2^63 becomes the smallest signed value.
      push(Kind::signed_integer, 0 - whole);
      return true;
    }
  }
  if (const auto exact = decimal.exactly()) {
    // The sign is applied afterwards, which also turns the zero of -0.0 into negative zero.
    push(Kind::floating, std::bit_cast<std::uint64_t>(positive ? *exact : -*exact));
    return true;
  }
  const auto written = text_.substr(start, at_ - start);
  double value = 0;
  const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), value);
  // This error covers both ends of the range and leaves the value unset. 1e400 is refused, while
  // -1e-400 is taken as negative zero.
  if (error == std::errc::result_out_of_range) {
    if (overflows(written)) return fail_taken("number out of range");
    value = positive ? 0.0 : -0.0;
  }
  push(Kind::floating, std::bit_cast<std::uint64_t>(value));
  return true;
}

// Starts after the opening quote and takes runs of plain bytes; `start` marks the first byte not
// yet copied. Without escapes the node points into the source text. With them the pieces gather in
// decoded_: for a\nb that is "a", then a line feed, then "b" at the closing quote.
bool Parser::string() {
  const auto size = text_.size();
  std::size_t start = at_;
  bool escaped = false;
  unsigned char high_bits = 0;
  for (;;) {
    while (at_ < size) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
      // Gathers the high bits of the raw bytes, so that one test at the closing quote tells
      // whether the UTF-8 check is needed; a string of plain ASCII skips it.
      high_bits |= byte;
      ++at_;
    }
    if (at_ == size) return fail_taken("EOF while parsing a string");
    const char c = text_[at_];
    if (c == '"') {
      std::string_view value = text_.substr(start, at_ - start);
      ++at_;
      if (escaped) {
        decoded_.append(value);
        value = decoded_;
      }
      if ((high_bits & 0x80) && !text::is_valid_utf8(value)) return fail_taken("invalid unicode code point");
      // The next string with escapes overwrites decoded_, so the node must point at the arena's
      // copy. Storing comes after the UTF-8 check, so a refused string is not kept.
      if (escaped) value = document_.decoded_.keep(value);
      push(Kind::string, reinterpret_cast<std::uintptr_t>(value.data()), value.size());
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape alone: the buffer is shared between strings, and later pieces
      // of this one are added to what it holds.
      if (!escaped) decoded_.clear();
      escaped = true;
      decoded_.append(text_.substr(start, at_ - start));
      ++at_;
      if (!escape(decoded_)) return false;
      start = at_;
      continue;
    }
    ++at_;
    return fail_taken("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Parser::hex4(std::uint32_t& out) {
  // With fewer than four bytes left, the rest counts as taken, which puts the fault at the end of
  // the text.
  if (text_.size() - at_ < 4) {
    at_ = text_.size();
    return fail_taken("EOF while parsing a string");
  }
  out = 0;
  // The four digits are examined and taken together, so a bad one is reported after the fourth
  // wherever it stands. Its -1 is replaced by zero to keep the shifting well formed.
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[at_ + i]);
    valid = valid && digit >= 0;
    out = (out << 4) | static_cast<std::uint32_t>(std::max(digit, 0));
  }
  at_ += 4;
  return valid || fail_taken("invalid escape");
}

// Starts after the backslash and appends the decoded character. Surrogates are accepted only as a
// pair, so a lone one cannot reach the decoded text.
bool Parser::escape(std::string& out) {
  if (at_ == text_.size()) return fail_taken("EOF while parsing a string");
  switch (text_[at_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_taken("invalid escape");
  }
  std::uint32_t first;
  if (!hex4(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    text::append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (at_ == text_.size()) return fail_taken("EOF while parsing a string");
    if (text_[at_++] != expected) return fail_taken("unexpected end of hex escape");
  }
  std::uint32_t second;
  if (!hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_taken("lone leading surrogate in hex escape");
  text::append_utf8(out, 0x10000 + ((first - 0xD800) << 10 | (second - 0xDC00)));
  return true;
}

// An array or object. With a tag rule (only for a message's outermost container) the tag member,
// or the first element, is checked as soon as it is read.
bool Parser::container(char opening, const UnionRule* tag) {
  const bool object = opening == '{';
  const char closing = object ? '}' : ']';
  // Bounds the recursion between value() and container(), and with it the use of the stack.
  // Counting down from 128, 127 nested containers pass and the next is refused before its bracket
  // is taken.
  if (--depth_left_ == 0) return fail_looking("recursion limit exceeded");
  ++at_;
  // An index rather than a pointer, because the list may move if it grows while the members are
  // read.
  const std::size_t self = document_.node_count_;
  // Holds the container's place ahead of its members; its span and count are not known yet and are
  // set at the end.
  push(object ? Kind::object : Kind::array);
  std::size_t count = 0;
  bool tag_seen = false;
  // A pass takes the comma, except at the first member, and then one member. Blanks and a closing
  // bracket may end the loop at its top, but a bracket after a comma is refused, as in [1,]. A
  // comma in first place falls through to the member itself, so [,] is refused with "expected
  // value".
  for (bool first = true;; first = false) {
    int c = peek();
    if (c == closing) break;
    if (c == ',' && !first) {
      ++at_;
      c = peek();
    } else if (c == -1) {
      return fail_looking(object ? "EOF while parsing an object" : "EOF while parsing a list");
    } else if (!first) {
      return fail_looking(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    if (c == closing) return fail_looking("trailing comma");
    if (c == -1) return fail_looking(std::string(eof_value));
    if (object) {
      if (c != '"') return fail_looking("key must be a string");
      ++at_;
      if (!string()) return false;
      // Compares the decoded key, so a tag key written with escapes is recognised as well. The tag
      // may stand at any place among the members.
      if (tag && last().string() == tag->tag_key) {
        // A second tag is refused at its key, before its value is read.
        if (tag_seen) return fail_shape(duplicate_field(tag->tag_key), closing);
        tag_seen = true;
        if (!colon() || !tag_value(*tag)) return false;
      } else if (!colon() || !value()) {
        return false;
      }
    } else if (tag && first) {
      tag_seen = true;
      if (!tag_value(*tag)) return false;
    } else if (!value()) {
      return false;
    }
    ++count;
  }
  // The loop ended without taking the closing bracket, so fail_shape() counts it in.
  if (tag && !tag_seen) return fail_shape(missing_field(tag->tag_key), closing);
  ++at_;
  // Given back on success alone; a failure ends the whole parse, so the count no longer matters.
  ++depth_left_;
  // The span includes the container's own node and everything below it, while the count covers
  // direct members, a key and its value being one. [1,[2,3]] gets span 5 and count 2; its inner
  // array gets span 3 and count 2.
  document_.nodes_[self].set(object ? Kind::object : Kind::array, document_.node_count_ - self, count);
  return true;
}

bool Parser::tag_value(const UnionRule& rule) {
  // No outer context exists while parsing, so a rule without a null word falls back to "null".
  const Context context{rule.null_word.empty() ? std::string_view("null") : rule.null_word};
  const int c = peek();
  if (c == -1) return fail_looking(std::string(eof_value));
  if (c == '"') {
    ++at_;
    if (!string()) return false;
    if (auto found = find_tag(last(), rule, context); !found) return fail_taken(std::move(found).error());
    return true;
  }
  if (c == '[' || c == '{') {
    // Refused before it is read.
    return fail_taken(text::fill("invalid type: {}, expected variant identifier", c == '[' ? "sequence" : "map"));
  }
  if (c == 'n' || c == 't' || c == 'f' || c == '-' || is_digit(static_cast<char>(c))) {
    // Read in full before it is refused for its type, so that malformed text such as "nul" gives
    // its own fault first.
    if (!value()) return false;
    return fail_taken(variant_identifier_fault(last(), context));
  }
  return fail_looking("expected value");
}

// An object or array is read with its tag checked on the way. Another plain value is read to its
// end and then refused with the union's name, so faults in the text itself come first.
bool Parser::tagged(const UnionRule& rule) {
  const int c = peek();
  if (c == '{' || c == '[') return container(static_cast<char>(c), &rule);
  if (c == -1 || !(c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || is_digit(static_cast<char>(c))))
    return value();  // its own refusal: the end of the text, or "expected value"
  if (!value()) return false;
  const Context context{rule.null_word.empty() ? std::string_view("null") : rule.null_word};
  return fail_taken(invalid_type(last(), rule.name, context));
}

std::expected<void, std::string> Document::check_end() const {
  // The parser needs a document to write to, but looking for blanks pushes no node, so reserve()
  // is not called. Starting from the whole text and skipping ahead keeps line and column counted
  // from its beginning.
  Document scratch;
  Parser parser(text_, scratch);
  parser.skip_to(end_);
  if (!parser.rest_is_blank()) return std::unexpected(parser.fault());
  return {};
}

std::expected<Document, std::string> parse(std::string_view text) {
  // Comes before reserve(), so that a text too large to read causes no allocation of the value
  // list.
  if (auto status = check_size(text); !status) return std::unexpected(std::move(status).error());
  Document document;
  Parser parser(text, document);
  parser.reserve();
  if (!parser.value() || !parser.rest_is_blank()) return std::unexpected(parser.fault());
  parser.mark_end();
  return document;
}

// Unlike parse(), this does not look at what follows the outermost value; check_end() can do so
// later from the marked end.
std::expected<Document, std::string> parse_tagged(std::string_view text, const UnionRule& rule) {
  if (auto status = check_size(text); !status) return std::unexpected(std::move(status).error());
  Document document;
  Parser parser(text, document);
  parser.reserve();
  if (!parser.tagged(rule)) return std::unexpected(parser.fault());
  parser.mark_end();
  return document;
}

// ---- values to records ----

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

// Fills the record by key from an object or by position from an array. Fields are written as they
// are read, so after a refusal the record may be partly filled.
Status read_fields(const Content& content, void* record, const RecordRule& rule, const Context& outer) {
  const Context context = inner_context(outer, rule.null_word);
  const auto fields = rule.fields;
  if (content.container.kind() == Kind::object) {
    // One bit for each field of the rule, so a rule read from an object can have at most 64
    // fields.
    std::uint64_t seen = 0;
    for (const auto [key, value] : content.container.members()) {
      // The tag was dealt with in read_tagged() and is no field of the record.
      if (content.tagged && key == content.tag_key) continue;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      // Unknown keys are passed over, even when repeated; the test for duplicates below concerns
      // fields of the rule.
      if (i == fields.size()) continue;  // not looked at
      if (seen & (std::uint64_t{1} << i)) return std::unexpected(duplicate_field(key));
      seen |= std::uint64_t{1} << i;
      if (auto status = fields[i].read(value, record, context); !status) return status;
    }
    // Runs in the order of the rule, so the first missing field reported does not depend on the
    // order in the text. Absent fields that are not required keep what the record already held.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].presence == Presence::required && !(seen & (std::uint64_t{1} << i)))
        return std::unexpected(missing_field(fields[i].key));
    return {};
  }
  auto items = content.container.items();
  auto item = items.begin();
  std::size_t count = content.container.size();
  if (content.tagged) {
    // An array without elements has no tag and was refused by read_tagged(), so there is an
    // element to step over.
    ++item;
    --count;
  }
  std::size_t used = 0;
  // Fields take elements by position. When the elements run out, a defaulted field is passed over
  // and another is refused: with three fields, two elements and a required third field, the text
  // says "invalid length 2" and "with 3 elements".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (used < count) {
      if (auto status = fields[i].read(*item, record, context); !status) return status;
      ++item;
      ++used;
    } else if (fields[i].presence != Presence::defaulted) {
      return std::unexpected(
          text::fill("invalid length {}, expected {} with {}", i, rule.name, elements(fields.size())));
    }
  }
  // Elements left over mean that the fields were used up. Unlike unknown keys they are refused:
  // three elements for two fields give "invalid length 3, expected 2 elements in sequence".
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
    // The search goes on after a match, so that a repeated tag is refused before a reader runs.
    for (const auto [key, member] : value.members()) {
      if (key != rule.tag_key) continue;
      if (chosen) return std::unexpected(duplicate_field(rule.tag_key));
      auto found = find_tag(member, rule, context);
      if (!found) return std::unexpected(std::move(found).error());
      chosen = *found;
    }
  } else if (value.kind() == Kind::array) {
    if (value.size() != 0) {
      auto found = find_tag(*value.items().begin(), rule, context);
      if (!found) return std::unexpected(std::move(found).error());
      chosen = *found;
    }
  } else {
    return std::unexpected(invalid_type(value, rule.name, context));
  }
  if (!chosen) return std::unexpected(missing_field(rule.tag_key));
  // The tag key goes along so that read_fields() can leave that member, or the first element, out
  // of the record.
  return rule.readers[*chosen](Content{value, true, rule.tag_key}, target, context);
}

// Expects a number. Integers are converted to float directly, because going through a double could
// round twice.
float to_f32(Value number) noexcept {
  switch (number.kind()) {
    case Kind::unsigned_integer: return static_cast<float>(number.unsigned_integer());
    case Kind::signed_integer: return static_cast<float>(number.signed_integer());
    default: break;
  }
  const double value = number.floating();
  // Round to nearest; past the midpoint between the largest float and 2^128 lies infinity.
  constexpr double midpoint = 0x1.ffffffp127;
  // The cast is undefined for finite values outside the range of float, so those are settled by
  // hand: 3.4028235e38 lies below the midpoint and gives the largest float, 1e39 gives infinity.
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    const float outer = std::fabs(value) >= midpoint ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return std::signbit(value) ? -outer : outer;
  }
  return static_cast<float>(value);
}

// Expects a number. Integers beyond 2^53 are rounded: 2^53 + 1 becomes 2^53.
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
  // The comparison is made in 64 bits, before narrowing, so the cast below cannot cut off bits.
  if (value.kind() == Kind::unsigned_integer && value.unsigned_integer() <= std::numeric_limits<Int>::max()) {
    out = static_cast<Int>(value.unsigned_integer());
    return {};
  }
  // An integer of the wrong size or sign is an invalid value, other kinds are an invalid type. For
  // u8, 300 gives "invalid value: integer `300`, expected u8", while 1.0 is refused as a floating
  // point.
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
  // Integers are accepted as well, so 1 and 1.0 read the same.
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
  // A copy, so the record's string does not depend on the document or its text.
  out.assign(value.string());
  return {};
}

std::expected<NumberMap, std::string> number_map(Value value) {
  // An array gives an empty map, whatever it holds; its elements are not looked at.
  if (value.kind() == Kind::array) return NumberMap{};
  const auto refusal = std::unexpected(std::string("data did not match any variant of untagged enum MapOrList"));
  if (value.kind() != Kind::object) return refusal;
  NumberMap map;
  for (const auto [key, number] : value.members()) {
    // One member that is not a number refuses the whole map, with the same text as a value of the
    // wrong kind.
    if (!number.is_number()) return refusal;
    // With a repeated key the last number stays, unlike the fields of a record, where a repeat is
    // refused.
    map.insert_or_assign(std::string(key), to_f32(number));
  }
  return map;
}

Status read_value(Value value, NumberMap& out, const Context&) {
  auto map = number_map(value);
  // Leaves `out` as it was when the map is refused.
  if (!map) return std::unexpected(std::move(map).error());
  out = std::move(*map);
  return {};
}

}  // namespace native_engine::wire
