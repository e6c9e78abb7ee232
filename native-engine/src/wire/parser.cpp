// The parser: text into a document's flat value list, refusing bad syntax with its position.
#include "wire/parser.hpp"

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
#include "wire/read_records.hpp"
#include "wire/refusals.hpp"
#include "wire/value_marks.hpp"

namespace native_engine::wire {
namespace {

// A large document's value list is one block of many megabytes, written once from start to end;
// in 4 KB pages the first touch of each page costs more than the parsing that fills it. Large
// pages for this one block (where the system offers them on request) take that cost away.
void ask_for_large_pages(const void* block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + large_page - 1) & ~(large_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(large_page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)block;
  (void)bytes;
#endif
}

constexpr std::string_view eof_value = "EOF while parsing a value";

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
  if (number.front() != '0') {
    magnitude = static_cast<std::int64_t>(point) - 1;
  } else {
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
  return magnitude + exponent > 0;
}

// A document's entries hold sizes and spans in fewer than 32 bits: a text that could need more is
// not read at all.
Status check_size(std::string_view text) {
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
  bool fits;

  void add_fraction_digit(int digit) noexcept {
    const auto d = static_cast<std::uint64_t>(digit);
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
  void mark_end() noexcept { document_.end_ = at_; }

  std::string fault() const {
    const auto before = text_.substr(0, fault_at_);
    const auto line_start = before.rfind('\n');
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto column = line_start == std::string_view::npos ? fault_at_ : fault_at_ - line_start - 1;
    return text::fill("{} at line {} column {}", fault_text_, static_cast<std::size_t>(line), column);
  }

private:
  bool fail_taken(std::string text) {
    fault_text_ = std::move(text);
    fault_at_ = at_;
    return false;
  }
  bool fail_looking(std::string text) {
    fault_text_ = std::move(text);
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
    return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1;
  }

  void push(Kind kind, std::uint64_t bits = 0, std::size_t size = 0) {
    if (document_.node_count_ == capacity_) [[unlikely]] grow();
    document_.nodes_[document_.node_count_++].set(kind, bits, size);
  }
  // Not reached when the count of marks bounds the values, as it does; kept so that a fault in
  // that reasoning costs time, never memory safety.
  void grow() {
    capacity_ = 2 * capacity_ + 1;
    auto larger = std::make_unique_for_overwrite<Node[]>(capacity_);
    std::copy_n(document_.nodes_.get(), document_.node_count_, larger.get());
    document_.nodes_ = std::move(larger);
  }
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

bool Parser::word(std::string_view rest) {
  for (char expected : rest) {
    if (at_ == text_.size()) return fail_taken(std::string(eof_value));
    if (text_[at_++] != expected) return fail_taken("expected ident");
  }
  return true;
}

bool Parser::number(bool positive) {
  const std::size_t start = positive ? at_ : at_ - 1;
  const auto size = text_.size();
  if (at_ == size) return fail_taken(std::string(eof_value));
  const char first = text_[at_++];
  std::uint64_t whole = 0;
  bool is_float = false;
  if (first == '0') {
    if (at_ < size && is_digit(text_[at_])) return fail_looking("invalid number");
  } else if (first >= '1' && first <= '9') {
    whole = static_cast<std::uint64_t>(first - '0');
    for (; at_ < size && is_digit(text_[at_]); ++at_) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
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
    if (whole == 0) {
      push(Kind::floating, std::bit_cast<std::uint64_t>(-0.0));
      return true;
    }
    if (whole <= std::uint64_t{1} << 63) {
      // Two's complement wrap: 2^63 becomes the smallest signed value.
      push(Kind::signed_integer, 0 - whole);
      return true;
    }
  }
  if (const auto exact = decimal.exactly()) {
    push(Kind::floating, std::bit_cast<std::uint64_t>(positive ? *exact : -*exact));
    return true;
  }
  const auto written = text_.substr(start, at_ - start);
  double value = 0;
  const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (overflows(written)) return fail_taken("number out of range");
    value = positive ? 0.0 : -0.0;
  }
  push(Kind::floating, std::bit_cast<std::uint64_t>(value));
  return true;
}

bool Parser::string() {
  const auto size = text_.size();
  std::size_t start = at_;
  bool escaped = false;
  unsigned char high_bits = 0;
  for (;;) {
    while (at_ < size) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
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
      if (escaped) value = document_.decoded_.keep(value);
      push(Kind::string, reinterpret_cast<std::uintptr_t>(value.data()), value.size());
      return true;
    }
    if (c == '\\') {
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
  if (text_.size() - at_ < 4) {
    at_ = text_.size();
    return fail_taken("EOF while parsing a string");
  }
  out = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[at_ + i]);
    valid = valid && digit >= 0;
    out = (out << 4) | static_cast<std::uint32_t>(std::max(digit, 0));
  }
  at_ += 4;
  return valid || fail_taken("invalid escape");
}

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
  if (--depth_left_ == 0) return fail_looking("recursion limit exceeded");
  ++at_;
  const std::size_t self = document_.node_count_;
  push(object ? Kind::object : Kind::array);
  std::size_t count = 0;
  bool tag_seen = false;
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
      if (tag && last().string() == tag->tag_key) {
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
  if (tag && !tag_seen) return fail_shape(missing_field(tag->tag_key), closing);
  ++at_;
  ++depth_left_;
  document_.nodes_[self].set(object ? Kind::object : Kind::array, document_.node_count_ - self, count);
  return true;
}

bool Parser::tag_value(const UnionRule& rule) {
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
    if (!value()) return false;
    return fail_taken(variant_identifier_fault(last(), context));
  }
  return fail_looking("expected value");
}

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
  Document scratch;
  Parser parser(text_, scratch);
  parser.skip_to(end_);
  if (!parser.rest_is_blank()) return std::unexpected(parser.fault());
  return {};
}

std::expected<Document, std::string> parse(std::string_view text) {
  if (auto status = check_size(text); !status) return std::unexpected(std::move(status).error());
  Document document;
  Parser parser(text, document);
  parser.reserve();
  if (!parser.value() || !parser.rest_is_blank()) return std::unexpected(parser.fault());
  parser.mark_end();
  return document;
}

std::expected<Document, std::string> parse_tagged(std::string_view text, const UnionRule& rule) {
  if (auto status = check_size(text); !status) return std::unexpected(std::move(status).error());
  Document document;
  Parser parser(text, document);
  parser.reserve();
  if (!parser.tagged(rule)) return std::unexpected(parser.fault());
  parser.mark_end();
  return document;
}

}  // namespace native_engine::wire
