// The requests of `Shared` to the audio host: the output (restart, device choice) and the input
// (opened for the pages that hold it and for the desktop shell's test). Requests only queue: the
// host answers through `EngineInfo`, the input record, the hello generation and its failure texts.
#include <algorithm>

#include "base/log.hpp"
#include "server/server.hpp"

namespace native_engine::server {
namespace {

const std::string not_running = "The engine is not running";

}  // namespace

// Success means only that the request was queued. A broken sender lock and a refused send give the
// same error text.
std::expected<void, std::string> Shared::host_request(audio::HostRequest request) {
  auto sender = host.lock();
  if (!sender) return std::unexpected(not_running);
  if (!(*sender)->send(std::move(request))) return std::unexpected(not_running);
  return {};
}

// An argument left out keeps the current output's value, as far as `info` can be read.
std::expected<void, std::string> Shared::restart(std::optional<std::string> device,
                                                 std::optional<std::uint32_t> frames) {
  std::string current_device;
  std::uint32_t current_frames = 0;
  if (auto output = info->lock()) {
    current_device = (*output)->device;
    current_frames = (*output)->frames;
  }
  if (!device && !current_device.empty()) device = current_device;
  // Only the remembered size is raised to 32: an unknown size of 0 becomes 32 and 256 stays 256,
  // while a size the caller gives passes unchanged.
  const std::uint32_t chosen = frames ? *frames : std::max<std::uint32_t>(current_frames, 32);
  return host_request({audio::HostRequest::OpenOutput{std::move(device), chosen}});
}

// Unlike `restart`, no device here is passed on as none and not replaced by the current one.
std::expected<void, std::string> Shared::choose_output(std::optional<std::string> device) {
  // 128 stands only when the `info` lock is broken.
  std::uint32_t frames = 128;
  if (auto output = info->lock()) frames = std::max<std::uint32_t>((*output)->frames, 32);
  return host_request({audio::HostRequest::OpenOutput{std::move(device), frames}});
}

std::expected<void, std::string> Shared::reopen_output() {
  log::info("audio", "asked to restart — opening the output again");
  return restart(std::nullopt, std::nullopt);
}

namespace {

// Whether an input is open, and on which device; none when its lock is marked broken.
std::optional<std::optional<std::string>> open_input_device(input::InputHub& hub) {
  // The outer none means the state is unknown, the inner none that no input is open; callers must
  // test both levels.
  auto open = hub.info.lock();
  if (!open) return std::nullopt;
  if (!**open) return std::optional<std::string>{};
  return std::optional<std::string>((**open)->name);
}

}  // namespace

std::optional<std::string> Shared::open_input(std::optional<std::string> wanted) {
  if (!wanted) {
    if (auto preferred = input->preferred.lock()) wanted = **preferred;
  }
  // No request goes out if the wanted device is already open, or if one is open and none is
  // wanted. With "A" open, wanting "B" still asks the host; so does an unknown state.
  if (auto open = open_input_device(*input); open && *open && (!wanted || *wanted == **open)) return std::nullopt;
  if (auto sent = host_request({audio::HostRequest::OpenInput{std::move(wanted)}}); !sent) return sent.error();
  return std::nullopt;
}

std::optional<std::string> Shared::close_input() {
  // A running test or one remaining holder keeps the input open, and that counts as success.
  if (input->testing.load()) return std::nullopt;
  if (auto holders = input->holders.lock(); holders && !(*holders)->empty()) return std::nullopt;
  stop_recording();
  if (auto sent = host_request({audio::HostRequest::CloseInput{}}); !sent) return sent.error();
  return std::nullopt;
}

std::optional<std::string> Shared::input_request(std::uint64_t page, InputRequest request) {
  const auto* open = std::get_if<InputRequest::Open>(&request.kind);
  // The set changes first because `close_input` looks for remaining holders. This lock must be
  // released by then, since `close_input` takes it again.
  if (auto holders = input->holders.lock()) {
    if (open) (*holders)->insert(page);
    else (*holders)->erase(page);
  }
  return open ? open_input(open->device) : close_input();
}

void Shared::release_input(std::uint64_t page) {
  bool held = false;
  {
    // Held only for the look-up, as `input_request` locks the holders itself. A page that holds
    // nothing must not trigger a close.
    auto holders = input->holders.lock();
    if (!holders) return;
    held = (*holders)->count(page) > 0;
  }
  if (held) input_request(page, {InputRequest::Close{}});
}

std::expected<void, std::string> Shared::test_input(bool on) {
  if (on) {
    // Set before the request, so that a page letting go meanwhile does not close the input under
    // the test.
    input->testing.store(true);
    if (auto open = open_input_device(*input); !open || !*open) {
      std::optional<std::string> preferred;
      if (auto stored = input->preferred.lock()) preferred = **stored;
      if (auto sent = host_request({audio::HostRequest::OpenInput{std::move(preferred)}}); !sent) return sent;
    }
  } else if (input->testing.exchange(false)) {
    // The exchange has already cleared the flag, without which `close_input` would return early.
    // Switching off twice closes nothing the second time.
    if (auto refused = close_input()) return std::unexpected(*refused);
  }
  hello_generation->fetch_add(1);
  return {};
}

void Shared::set_preferred_input(std::optional<std::string> name) {
  if (auto preferred = input->preferred.lock()) **preferred = name;
  save_preferred_input(name.value_or(""));
  // Only an input that is already open is switched; otherwise the choice waits for the next
  // opening that names no device.
  if (auto open = open_input_device(*input); open && *open)
    (void)host_request({audio::HostRequest::OpenInput{std::move(name)}});
  hello_generation->fetch_add(1);
}

}  // namespace native_engine::server
