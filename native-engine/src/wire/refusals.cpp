/*
 * Words the refusals for a union's tag and for missing or repeated fields, and turns a tag value
 * into its position in the rule. The search demands a string first, then compares it with the
 * rule's tags in order; either failure comes back as a text in place of the position.
 */
#include "wire/refusals.hpp"

#include <algorithm>
#include <span>

#include "base/text.hpp"

namespace native_engine::wire {
namespace {

std::string unknown_variant(std::string_view found, std::span<const std::string_view> tags) {
  std::string expected;
  // The wording follows the number of tags: two read "`a` or `b`", three read "one of `a`, `b`,
  // `c`", where the first goes without a comma.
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

}  // namespace

std::string missing_field(std::string_view key) { return text::fill("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return text::fill("duplicate field `{}`", key); }

std::string variant_identifier_fault(Value found, const Context& context) {
  return invalid_type(found, "variant identifier", context);
}

std::expected<std::size_t, std::string> find_tag(Value tag, const UnionRule& rule, const Context& context) {
  if (tag.kind() != Kind::string) return std::unexpected(variant_identifier_fault(tag, context));
  const auto found = std::find(rule.tags.begin(), rule.tags.end(), tag.string());
  if (found == rule.tags.end()) return std::unexpected(unknown_variant(tag.string(), rule.tags));
  return static_cast<std::size_t>(found - rule.tags.begin());
}

}  // namespace native_engine::wire
