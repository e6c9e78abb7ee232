/*
 * Converts between bytes and padded standard base64 using OpenSSL's block functions. Decoding
 * checks the length, alphabet and trailing bits itself before calling OpenSSL, which is more
 * lenient, so that each byte sequence has exactly one accepted text.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <climits>

namespace native_engine::base64 {
namespace {

// '=' gives -1 too, so padding anywhere but at the end is rejected as an unexpected character.
int alphabet_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The extra byte takes the terminating NUL that EVP_EncodeBlock writes: 5 bytes need 8
  // characters plus 1, and the final resize cuts it off.
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int length; encode in slices that keep whole 3-byte groups.
  constexpr std::size_t slice = 3 * (1 << 28);
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    const auto length = std::min(slice, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + at, static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("Invalid base64: its length is not a multiple of 4");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i)
    if (alphabet_value(text[i]) < 0) return std::unexpected("Invalid base64: unexpected character");
  if (padding > 0) {
    // The bits after the last whole byte must be zero.
    const int last = alphabet_value(text[text.size() - padding - 1]);
    // One '=' leaves 18 bits for 16, so 2 are spare; two leave 12 bits for 8, so 4 are.
    const int unused_mask = padding == 1 ? 0x03 : 0x0F;
    if (last & unused_mask) return std::unexpected("Invalid base64: trailing bits are not zero");
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  constexpr std::size_t slice = 4 * (1 << 28);
  for (std::size_t at = 0; at < text.size(); at += slice) {
    const auto length = std::min(slice, text.size() - at);
    const int n = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                  static_cast<int>(length));
    if (n < 0) return std::unexpected("Invalid base64: it does not decode");
    written += static_cast<std::size_t>(n);
  }
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives 3, and taking off 2 leaves the
  // single real byte.
  out.resize(written - padding);
  return out;
}

}  // namespace native_engine::base64
