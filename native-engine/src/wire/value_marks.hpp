// wire: the bound on a text's values that lets the reader size its value list once. Every value
// but the outermost follows a "[", "{", "," or ":" outside strings, so their count plus one bounds
// the values. Marks inside strings are not counted: a long text of commas must not reserve room
// for millions of values.
//
// Threads: any; pure, allocation-free.
#pragma once

#include <cstddef>
#include <string_view>

namespace native_engine::wire {

// The marks outside strings, sixteen bytes at a time where the processor has vectors.
std::size_t count_value_marks(std::string_view text) noexcept;

// The same count a byte at a time: the plain twin the vector count must match.
std::size_t count_value_marks_plainly(std::string_view text) noexcept;

}  // namespace native_engine::wire
