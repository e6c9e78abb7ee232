#include "audio/audio_host.hpp"

#include "audio/audio_render_steps.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/backends/capture_layer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::audio {
namespace {

constexpr auto idle_wait = std::chrono::seconds(2);
// How often the command ring is looked at while no output drains it: well before a page's stream
// of messages could fill it.
constexpr auto drain_wait = std::chrono::milliseconds(20);
constexpr auto sleep_jump = std::chrono::seconds(10);
constexpr std::uint64_t open_long_ms = 10000;
constexpr std::uint64_t silent_callback_ms = 1501;
constexpr std::string_view missing_output = "That audio output is not available";

std::optional<std::string> default_name_on(DeviceLayer& layer) {
  auto device = layer.default_output();
  if (!device) return std::nullopt;
  return device->name;
}

std::vector<std::string> output_names_on(DeviceLayer& layer) {
  std::vector<std::string> names;
  auto listed = layer.devices();
  if (!listed) return names;
  for (const auto& device : *listed)
    if (device.supports_output) names.push_back(device.name);
  return names;
}

RenderCallback renders_into(std::shared_ptr<Guarded<AudioState>> audio) {
  return [audio = std::move(audio)](std::span<float> out, std::chrono::nanoseconds delay, std::uint32_t channels,
                                    std::uint32_t rate) noexcept { render_buffer(*audio, out, delay, channels, rate); };
}

void prepare_state(Guarded<AudioState>& audio, std::uint32_t rate) {
  std::vector<project::Retired> spent;  // freed after the lock is let go
  if (auto state = audio.lock()) spent = (*state)->prepare_for(rate);  // skipped when the lock is broken
}

// The request just taken and every one waiting behind it, in order, with only the newest output
// request kept: each reopen costs the user a moment of silence, and a dragged buffer slider would
// otherwise queue a reopen for every step. The newest one answers the ones it replaces; a restart
// asked for among them still reopens.
std::vector<HostRequest> newest_output_only(HostRequest first, Receiver<HostRequest>& requests) {
  std::vector<HostRequest> taken{std::move(first)};
  while (auto more = requests.try_receive()) taken.push_back(std::move(*more));
  std::optional<std::size_t> newest;
  bool always = false;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (const auto* open = std::get_if<HostRequest::OpenOutput>(&taken[i].kind)) {
      newest = i;
      always = always || open->reopen == Reopen::always;
    }
  }
  std::vector<HostRequest> kept;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto* open = std::get_if<HostRequest::OpenOutput>(&taken[i].kind);
    if (open && i != *newest) continue;
    if (open && always) open->reopen = Reopen::always;
    kept.push_back(std::move(taken[i]));
  }
  return kept;
}

}  // namespace

Host::Host(Links links, std::shared_ptr<DeviceLayer> layer, std::shared_ptr<HostClock> clock, OwnBackEnds own)
    : links_(std::move(links)), layer_(std::move(layer)), clock_(std::move(clock)), own_(std::move(own)) {
  last_default_name_ = default_name_on(*layer_);
  previous_check_ = clock_->wall();
  opened_at_ms_ = clock_->monotonic_ms();
}

void Host::run(Receiver<HostRequest> requests) {
  auto next_check = std::chrono::steady_clock::now() + idle_wait;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = output_open() ? next_check : std::min(next_check, now + drain_wait);
    auto [received, request] = requests.receive_until(until);
    if (received == Received::closed) break;
    if (!output_open()) drain_commands(false);
    if (received == Received::timeout) {
      if (std::chrono::steady_clock::now() < next_check) continue;
      check();
    } else {
      for (const auto& waiting : newest_output_only(std::move(*request), requests)) handle(waiting);
    }
    next_check = std::chrono::steady_clock::now() + idle_wait;
  }
  close_input();
  drop_output();
}

void Host::drop_output() {
  output_.reset();
  own_output_.reset();  // waits for the output thread, at most one wait for the device
}

void Host::handle(const HostRequest& request) { serve(request, Reopen::when_changed); }

void Host::serve(const HostRequest& request, Reopen reopen) {
  previous_check_ = clock_->wall();
  if (links_.watch) links_.watch->serving(request);
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, HostRequest::OpenOutput>)
          open_output(kind, kind.reopen == Reopen::always ? Reopen::always : reopen);
        else if constexpr (std::is_same_v<Kind, HostRequest::OpenInput>) open_input(kind);
        else close_input();
      },
      request.kind);
  previous_check_ = clock_->wall();  // however long the request took, the computer was awake
  links_.hello_generation->fetch_add(1);
}

void Host::drain_commands(bool all) {
  // A render callback that ran since the last look drains the ring itself (one may run while the
  // host holds no stream: a stream being opened, or a caller that renders on its own).
  const auto last_callback = LAST_CALLBACK_MS.load();
  const bool rendered = last_callback != last_seen_callback_;
  last_seen_callback_ = last_callback;
  if (rendered && !all) return;
  // Never waits: a state held elsewhere is looked at again on the next round.
  auto state = links_.audio->try_lock();
  if (!state) return;
  auto& ring = (*state)->commands;
  if (all || ring.size() * 2 > ring.capacity()) render_steps::apply_commands_without_output(**state);
}

void Host::check() {
  // The wall clock is read before the look: a look can wait for seconds (a JACK server that is
  // going away answers late), and that wait is not time the computer slept.
  const auto wall = clock_->wall();
  const auto name = default_name_on(*layer_);
  const std::uint64_t now_ms = clock_->monotonic_ms();
  const std::uint64_t last_callback = LAST_CALLBACK_MS.load();
  const std::uint64_t since_callback = now_ms > last_callback ? now_ms - last_callback : 0;

  const bool lost = OUTPUT_LOST.exchange(false);
  const bool changed = follows_default_ && name && (!last_default_name_ || *last_default_name_ != *name);
  const bool woke = wall > previous_check_ && wall - previous_check_ > sleep_jump;
  const bool open_long = now_ms > opened_at_ms_ && now_ms - opened_at_ms_ > open_long_ms;

  last_default_name_ = name;
  previous_check_ = clock_->wall();

  const char* reason = nullptr;
  if (lost) reason = "the output was lost";
  else if (changed) reason = "the system's output changed";
  else if (woke) reason = "the computer woke from sleep";
  else if (output_open() && open_long && since_callback >= silent_callback_ms) reason = "the output stopped asking for sound";
  if (!last_output_) return;
  if (!reason) {
    if (failed_open_ && !output_open() && retry_failed_open()) {
      // The next check compares with the default just opened: a server that came back between this
      // check's look and its retry is no change of output, and opening it again would cost silence.
      if (follows_default_) last_default_name_ = default_name_on(*layer_);
      links_.hello_generation->fetch_add(1);
    }
    return;
  }

  log::info("audio", text::fill("{} — opening the output again", reason));
  HostRequest again{HostRequest::OpenOutput{follows_default_ ? std::nullopt : last_output_->device, last_output_->frames}};
  serve(again, Reopen::always);
}

void Host::open_output(const HostRequest::OpenOutput& request, Reopen reopen) {
  std::string current;
  if (auto info = links_.info->lock()) current = (*info)->device;

  std::optional<std::string> device = request.device;
  bool follows = !device || (follows_default_ && *device == current);
  if (follows) device.reset();
  // A name that no output has would open nothing: the output that plays goes on playing, and the
  // output record, which hello shows, stays true.
  if (output_open() && device && !tries_own() && names_missing_output(*device)) {
    log::failure("audio", missing_output);
    links_.host_errors.send(std::string(missing_output));
    return;
  }
  // Read once per request: they decide both whether the open output is still what is asked and
  // which back end opens.
  const bool own = tries_own();
  const bool exclusive = own && own_.exclusive_preference && own_.exclusive_preference();
  const HostRequest::OpenOutput asked{device, request.frames};
  // The output that plays already is what is asked: opening it again would only cost silence.
  if (reopen == Reopen::when_changed && output_open() && !OUTPUT_LOST.load() && last_output_ == asked &&
      opened_own_ == own && opened_exclusive_ == exclusive)
    return;
  follows_default_ = follows;
  FOLLOWS_DEFAULT_OUTPUT.store(follows);
  last_output_ = asked;
  opened_own_ = own;
  opened_exclusive_ = exclusive;

  OUTPUT_LOST.store(false);
  LAST_CALLBACK_MS.store(clock_->monotonic_ms());
  opened_at_ms_ = clock_->monotonic_ms();

  // The old output stops before the new one opens. What queued while none ran is applied first.
  const bool none_ran = !output_open();
  drop_output();
  if (none_ran) drain_commands(true);

  if (open_own(device, request.frames, exclusive)) {
    failed_open_.reset();
    return;
  }
  auto failure = open_on_layer(std::move(device), request.frames);
  if (!failure) {
    failed_open_.reset();
    return;
  }
  // No default output was there for this open (a busy JACK server refuses a look now and then):
  // the next check that sees one takes it for a changed default and opens it.
  if (follows && *failure == missing_output) last_default_name_.reset();
  log::failure("audio", *failure);
  links_.host_errors.send(*failure);  // nobody receiving: the text is dropped
  failed_open_ = std::move(*failure);
}

bool Host::retry_failed_open() {
  // Quiet while the failure stays the same: a server that is away for an hour is one line, not
  // one every two seconds, and the pages are not greeted again for nothing.
  const std::string before = *failed_open_;
  const HostRequest::OpenOutput again{follows_default_ ? std::nullopt : last_output_->device, last_output_->frames};
  const bool exclusive = tries_own() && own_.exclusive_preference && own_.exclusive_preference();
  opened_own_ = tries_own();
  opened_exclusive_ = exclusive;
  OUTPUT_LOST.store(false);
  LAST_CALLBACK_MS.store(clock_->monotonic_ms());
  opened_at_ms_ = clock_->monotonic_ms();
  drain_commands(true);
  if (open_own(again.device, again.frames, exclusive, FallbackLines::when_new)) {
    failed_open_.reset();
    return true;
  }
  auto failure = open_on_layer(again.device, again.frames);
  if (!failure) {
    failed_open_.reset();
    return true;
  }
  if (!again.device && *failure == missing_output) last_default_name_.reset();
  failed_open_ = *failure;
  if (*failure == before) return false;
  log::failure("audio", *failure);
  links_.host_errors.send(std::move(*failure));
  return true;
}

bool Host::tries_own() const {
  // Without endpoints (this platform) the device layer opens at once, with no line about it.
  return own_.endpoints && text::env_text("ORVALUNE_ENGINE_WASAPI") != "classic";
}

bool Host::names_missing_output(const std::string& device) {
  auto listed = layer_->devices();
  if (!listed) return false;  // the open that follows says why
  return std::ranges::none_of(*listed, [&](const LayerDevice& entry) { return entry.supports_output && entry.name == device; });
}

bool Host::open_own(const std::optional<std::string>& device, std::uint32_t frames, bool exclusive, FallbackLines lines) {
  if (!tries_own()) return false;
  std::vector<std::string> written;
  auto fall_back = [&](std::string line) {
    const std::size_t at = written.size();
    if (lines == FallbackLines::always || at >= last_fallback_lines_.size() || last_fallback_lines_[at] != line)
      log::failure("audio", line);
    written.push_back(std::move(line));
  };
  const auto names = output_names_on(*layer_);
  auto try_mode = [&](wasapi_low::Mode mode) {
    auto opened = wasapi_low::open(
        own_.endpoints,
        {renders_into(links_.audio), [audio = links_.audio](std::uint32_t rate) { prepare_state(*audio, rate); }},
        device, frames, names, mode);
    if (!opened) return std::optional(std::move(opened.error()));
    own_output_.emplace(std::move(opened->first));
    describe_opened(std::move(opened->second));
    return std::optional<std::string>();
  };
  bool opened = false;
  if (exclusive) {
    if (auto failure = try_mode(wasapi_low::Mode::exclusive)) fall_back(text::fill("{} — shared instead", *failure));
    else opened = true;
  }
  if (!opened) {
    if (auto failure = try_mode(wasapi_low::Mode::shared)) fall_back(text::fill("{} — the classic output instead", *failure));
    else opened = true;
  }
  last_fallback_lines_ = std::move(written);
  return opened;
}

std::optional<std::string> Host::open_on_layer(std::optional<std::string> device, std::uint32_t frames) {
  auto listed = layer_->devices();
  if (!listed) return text::fill("No audio outputs: {}", listed.error());
  std::vector<LayerDevice> outputs;
  std::vector<std::string> names;
  for (auto& entry : *listed) {
    if (!entry.supports_output) continue;
    names.push_back(entry.name);
    outputs.push_back(std::move(entry));
  }

  std::optional<LayerDevice> chosen;
  if (!device) {
    chosen = layer_->default_output();
  } else {
    auto found = std::ranges::find(outputs, *device, &LayerDevice::name);
    if (found != outputs.end()) chosen = *found;
  }
  if (!chosen) return std::string(missing_output);

  auto config = layer_->output_config(*chosen);
  if (!config) return text::fill("The output has no usable format: {}", config.error());
  // A range whose ends are the wrong way round is no range at all.
  if (config->buffer_range && config->buffer_range->first > config->buffer_range->second) config->buffer_range.reset();
  if (config->buffer_range) frames = std::clamp(frames, config->buffer_range->first, config->buffer_range->second);

  prepare_state(*links_.audio, config->sample_rate);

  auto stream = layer_->build_output(*chosen, *config, frames, renders_into(links_.audio));
  if (!stream) return text::fill("Could not open the output at {} frames: {}", frames, stream.error());
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    return text::fill("Could not start the output: {}", started.error());
  }

  EngineInfo opened{
      .device = chosen->name,
      .devices = std::move(names),
      .driver = (*stream)->driver(),
      .buffer_range = config->buffer_range,
      .sample_rate = config->sample_rate,
      .frames = (*stream)->frames(),
  };
  output_ = std::move(*stream);
  describe_opened(std::move(opened));
  return std::nullopt;
}

void Host::describe_opened(EngineInfo opened) {
  log::info("audio", text::fill("{} · {} Hz · {} frames · {}", opened.device, opened.sample_rate, opened.frames,
                                opened.driver));
  if (auto info = links_.info->lock()) **info = std::move(opened);  // a broken lock keeps the old record
}

Sender<HostRequest> spawn_host(std::shared_ptr<Guarded<AudioState>> audio, std::shared_ptr<Guarded<EngineInfo>> info,
                               std::shared_ptr<input::InputHub> input,
                               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation,
                               Sender<std::string> host_errors, std::function<bool()> exclusive_preference,
                               std::shared_ptr<RequestWatch> watch) {
  auto [sender, receiver] = make_channel<HostRequest>();
  auto start = std::make_shared<std::pair<Host::Links, Receiver<HostRequest>>>(
      Host::Links{std::move(audio), std::move(info), std::move(input), std::move(hello_generation),
                  std::move(host_errors), std::move(watch)},
      std::move(receiver));
  threads::spawn_or_end("audio-host", "audio", "the audio host thread starts",
                        [start, exclusive_preference = std::move(exclusive_preference)] {
    Host host(std::move(start->first), rt_device_layer(), system_clock(),
              {wasapi_low::platform_audio_system(), exclusive_preference,
               wasapi_low::platform_capture_layer(rt_device_layer())});
    host.run(std::move(start->second));
  });
  return std::move(sender);
}

std::optional<std::string> default_output_name() { return default_name_on(*rt_device_layer()); }

std::vector<std::string> output_device_names() { return output_names_on(*rt_device_layer()); }

}  // namespace native_engine::audio
