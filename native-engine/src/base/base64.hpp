// Base64 (the standard alphabet with "=" padding), through OpenSSL. Decoding is strict: the length
// is a multiple of four, only the alphabet and final padding appear, and unused bits are zero, so
// every text has at most one meaning.
//
// Threads: any. Allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace native_engine::base64
