// wire parser: the first step of reading a text from pages, files and peers. `parse` turns it into
// a `Document` of generic values (members in text order, duplicates kept, numbers in the form
// they were written), refusing bad syntax with " at line {} column {}". Records are then filled
// from those values by read_records.
//
// Threads: any; a Document belongs to one thread. Allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "wire/text_arena.hpp"

namespace native_engine::wire {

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

// ---- implementation ----

inline Value::Items Value::items() const noexcept { return {node_ + 1, node_ + node_->span()}; }
inline Value::Members Value::members() const noexcept { return {node_ + 1, node_ + node_->span()}; }

}  // namespace native_engine::wire
