// The saved state of a CLAP plug-in through "clap.state", over byte streams of the host's own.
#include "plugins/clap/instance.hpp"

#include <algorithm>
#include <cstring>

namespace native_engine::plugins::clap {

namespace {

struct ReadCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

std::int64_t write_stream(const abi::clap_ostream* stream, const void* buffer, std::uint64_t size) noexcept {
  auto& bytes = *static_cast<std::vector<std::uint8_t>*>(stream->ctx);
  try {
    const auto* first = static_cast<const std::uint8_t*>(buffer);
    bytes.insert(bytes.end(), first, first + size);
  } catch (...) {
    return -1;  // out of memory: the stream reports an error and the save fails in the plug-in
  }
  return static_cast<std::int64_t>(size);
}

std::int64_t read_stream(const abi::clap_istream* stream, void* buffer, std::uint64_t size) noexcept {
  auto& cursor = *static_cast<ReadCursor*>(stream->ctx);
  const std::size_t count = std::min<std::uint64_t>(size, cursor.bytes.size() - cursor.position);
  if (count > 0) std::memcpy(buffer, cursor.bytes.data() + cursor.position, count);
  cursor.position += count;
  return static_cast<std::int64_t>(count);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Instance::state_main() {
  const auto* state = extension<abi::clap_plugin_state>(abi::state_id);
  if (state == nullptr || state->save == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  const abi::clap_ostream stream{&bytes, write_stream};
  if (!state->save(plugin_, &stream)) return std::nullopt;
  return bytes;  // an empty list is a state too
}

std::expected<void, std::string> Instance::set_state_main(std::span<const std::uint8_t> bytes) {
  const auto* state = extension<abi::clap_plugin_state>(abi::state_id);
  if (state == nullptr) return std::unexpected(std::string("This plugin keeps no state"));
  ReadCursor cursor{bytes};
  const abi::clap_istream stream{&cursor, read_stream};
  if (state->load == nullptr || !state->load(plugin_, &stream))
    return std::unexpected(std::string("The plugin did not take its state"));
  return {};
}

}  // namespace native_engine::plugins::clap
