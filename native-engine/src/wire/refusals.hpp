// refusals: the refusal texts that both the parser (for a message's tag, checked as it is read)
// and the reading of values into records give, so that the two say the same thing.
//
// Threads: any; pure. Allocates the texts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "wire/read_records.hpp"

namespace native_engine::wire {

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "invalid type: {}, expected variant identifier".
std::string variant_identifier_fault(Value found, const Context& context);
// The position of the tag among the union's tags, or the refusal.
std::expected<std::size_t, std::string> find_tag(Value tag, const UnionRule& rule, const Context& context);

}  // namespace native_engine::wire
