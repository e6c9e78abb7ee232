// The audio input as the pages and the desktop shell hold it. Requests only queue: the audio host
// answers through the input record, the hello generation and its failure texts.
#include "server/preferences.hpp"
#include "server/recorder.hpp"

namespace native_engine::server {
namespace {

// Whether an input is open, and on which device; none when its lock is marked broken.
std::optional<std::optional<std::string>> open_input_device(input::InputHub& hub) {
  auto open = hub.info.lock();
  if (!open) return std::nullopt;
  if (!**open) return std::optional<std::string>{};
  return std::optional<std::string>((**open)->name);
}

}  // namespace

std::optional<std::string> Recorder::open_input(std::optional<std::string> wanted) {
  // With no device named, the stored preference decides, and it may be none too; only then does
  // whatever input is open serve.
  if (!wanted) {
    if (auto preferred = input->preferred.lock()) wanted = **preferred;
  }
  // With "A" preferred and "B" open, a request naming no device still queues a switch to "A". A
  // broken info lock counts as not open, so the request is queued.
  if (auto open = open_input_device(*input); open && *open && (!wanted || *wanted == **open)) return std::nullopt;
  if (auto sent = audio_.host_request({audio::HostRequest::OpenInput{std::move(wanted)}}); !sent) return sent.error();
  return std::nullopt;
}

std::optional<std::string> Recorder::close_input() {
  if (input->testing.load()) return std::nullopt;
  if (auto holders = input->holders.lock(); holders && !(*holders)->empty()) return std::nullopt;
  // Runs as page 0, so it finishes a take whichever page records it, and before the close is
  // queued, because finishing still waits for captured frames.
  stop();
  if (auto sent = audio_.host_request({audio::HostRequest::CloseInput{}}); !sent) return sent.error();
  return std::nullopt;
}

std::optional<std::string> Recorder::input_request(std::uint64_t page, InputRequest request) {
  const auto* open = std::get_if<InputRequest::Open>(&request.kind);
  // The lock ends with this block, since `close_input` takes `holders` again.
  if (auto holders = input->holders.lock()) {
    if (open) (*holders)->insert(page);
    else (*holders)->erase(page);
  }
  return open ? open_input(open->device) : close_input();
}

void Recorder::release_input(std::uint64_t page) {
  // A page that holds nothing must not get as far as `close_input`, which with no holders left
  // would end a take and close the input.
  bool held = false;
  {
    auto holders = input->holders.lock();
    if (!holders) return;
    held = (*holders)->count(page) > 0;
  }
  if (held) input_request(page, {InputRequest::Close{}});
}

std::expected<void, std::string> Recorder::test_input(bool on) {
  if (on) {
    input->testing.store(true);
    // Any open device serves the test, even one that isn't the preferred.
    if (auto open = open_input_device(*input); !open || !*open) {
      std::optional<std::string> preferred;
      if (auto stored = input->preferred.lock()) preferred = **stored;
      if (auto sent = audio_.host_request({audio::HostRequest::OpenInput{std::move(preferred)}}); !sent) return sent;
    }
  } else if (input->testing.exchange(false)) {
    if (auto refused = close_input()) return std::unexpected(*refused);
  }
  pages_.changed();
  return {};
}

void Recorder::set_preferred_input(std::optional<std::string> name) {
  if (auto preferred = input->preferred.lock()) **preferred = name;
  save_preferred_input(name.value_or(""));
  // With no input open the choice is only stored, for a later open that names no device.
  if (auto open = open_input_device(*input); open && *open)
    (void)audio_.host_request({audio::HostRequest::OpenInput{std::move(name)}});
  pages_.changed();
}

}  // namespace native_engine::server
