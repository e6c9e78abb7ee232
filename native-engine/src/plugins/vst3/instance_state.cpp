// The plug-in's state blob: [N as u32 little-endian][N bytes of component state][controller state],
// the controller part present only when the controller is an object of its own.
#include "plugins/vst3/instance.hpp"

#include "plugins/vst3/memory_stream.hpp"

namespace native_engine::plugins::vst3 {

std::optional<std::vector<std::uint8_t>> Instance::state() {
  // The caller gets nothing in two cases alike: the call did not run on the main thread, or the
  // component refused to save.
  return on_main([this] { return state_main(); }).value_or(std::nullopt);
}

std::expected<void, std::string> Instance::set_state(std::span<const std::uint8_t> bytes) {
  return on_main([&] { return set_state_main(bytes); })
      .value_or(std::unexpected(std::string("The app is quitting")));
}

std::optional<std::vector<std::uint8_t>> Instance::state_main() {
  auto* component = parts_.component.get();
  auto component_state = MemoryStream::make();
  if (component->vtbl->getState(component, component_state->stream()) != abi::kResultOk) return std::nullopt;
  const auto component_bytes = component_state->bytes();

  std::vector<std::uint8_t> controller_bytes;
  // When the controller is the component itself, its state is already in the first part and is not
  // saved twice.
  if (auto* controller = parts_.controller.get(); controller && parts_.separate) {
    auto controller_state = MemoryStream::make();
    controller->vtbl->getState(controller, controller_state->stream());  // whatever it wrote is kept
    controller_bytes = controller_state->bytes();
  }

  // The length is split by shifts, so the byte order does not depend on the machine: 300 bytes
  // (0x12C) give 2C 01 00 00.
  const auto n = static_cast<std::uint32_t>(component_bytes.size());
  std::vector<std::uint8_t> blob{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  blob.insert(blob.end(), component_bytes.begin(), component_bytes.end());
  blob.insert(blob.end(), controller_bytes.begin(), controller_bytes.end());
  return blob;
}

std::expected<void, std::string> Instance::set_state_main(std::span<const std::uint8_t> bytes) {
  // This also keeps the later size() - 4 from wrapping below zero.
  if (bytes.size() < 4) return std::unexpected(std::string("The plugin's state is damaged"));
  // Each byte is widened before its shift; as a plain int, a top byte of 128 or more shifted by 24
  // would reach the sign bit.
  const std::uint64_t n = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
                          std::uint64_t{bytes[3]} << 24;
  // The length is compared by subtraction: a 10-byte blob claiming 7 has only 6 left and is
  // refused. The plug-in has not been called yet, so a damaged blob leaves its state as it was.
  if (n > bytes.size() - 4) return std::unexpected(std::string("The plugin's state is damaged"));
  const std::vector<std::uint8_t> component_bytes(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(n));

  auto* component = parts_.component.get();
  auto component_state = MemoryStream::make(component_bytes);
  // The component comes first and is the only one whose refusal fails the call; the controller's
  // answers below are ignored.
  if (component->vtbl->setState(component, component_state->stream()) != abi::kResultOk)
    return std::unexpected(std::string("The plugin did not take its state"));

  if (auto* controller = parts_.controller.get()) {
    // The controller needs a stream of its own, because the component's reading has moved the
    // position of the first one. It learns the component's state before its own, so that its own
    // can build on it.
    auto copy = MemoryStream::make(component_bytes);
    controller->vtbl->setComponentState(controller, copy->stream());
    // A blob that ends after the component part is still accepted, and the controller then gets
    // only the component's state.
    if (bytes.size() > 4 + n && parts_.separate) {
      auto rest = MemoryStream::make({bytes.begin() + 4 + static_cast<std::ptrdiff_t>(n), bytes.end()});
      controller->vtbl->setState(controller, rest->stream());
    }
  }
  return {};
}

}  // namespace native_engine::plugins::vst3
