#include "engine.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

#include "dsp.hpp"
#include "input.hpp"
#include "log.hpp"
#include "midi.hpp"
#include "paths.hpp"
#include "plugins/plugins.hpp"
#include "server.hpp"
#include "soundfont.hpp"
#include "synth.hpp"
#include "text.hpp"
#include "threads.hpp"
#include "virtual_midi.hpp"

namespace native_engine::engine {
namespace {

// The maker's sites; a setting of the deployment, kept in the one form the policy reads.
constexpr std::string_view maker_domains[] = {
    "orvalune.com",    "orvalune.app",    "orvalune.io",     "orvalune.net",      "orvalune.org",
    "orvalune.studio", "orvalune.audio",  "orvalune.music",  "orvalune.dev",      "orvalune.co",
    "orvalune.eu",     "orvalune.co.uk",  "orvalune.de",     "orvalunemusic.com", "orvalune-engine.com",
};

constexpr std::string_view wildcard_prefix = "https://*.";

// The value of an environment variable when it is present and valid UTF-8 (empty counts as set).
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ends_with_longer(std::string_view text, std::string_view ending) {
  return text.size() > ending.size() && text.ends_with(ending);
}

std::optional<std::string> read_dev_origins_file() {
  auto folder = paths::config_folder();
  if (!folder) return std::nullopt;
  auto bytes = paths::read_whole(*folder / "Orvalune" / "dev-origins");
  if (!bytes) return std::nullopt;
  std::string content(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

bool is_app_origin(std::string_view origin) {
  constexpr std::string_view scheme = "orvalune://";
  if (!origin.starts_with(scheme) || origin.size() == scheme.size()) return false;
  for (char c : origin.substr(scheme.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool pattern_matches(std::string_view pattern, std::string_view origin) {
  if (pattern.size() >= wildcard_prefix.size() && pattern.starts_with(wildcard_prefix)) {
    const auto domain = pattern.substr(wildcard_prefix.size());
    constexpr std::string_view https = "https://";
    if (!origin.starts_with(https)) return false;
    const auto rest = origin.substr(https.size());
    if (rest == domain) return true;
    return rest.size() >= domain.size() + 2 && rest.ends_with(domain) && rest[rest.size() - domain.size() - 1] == '.';
  }
  return pattern == origin;
}

}  // namespace

EngineConfig EngineConfig::from_env() {
  EngineConfig config;
  const std::string origins = configured_origins();

  config.port = 47800;
  if (auto port = variable("ORVALUNE_ENGINE_PORT")) {
    std::uint16_t value;
    if (text::read_unsigned(*port, value)) config.port = value;
  }

  config.frames = server::load_preferred_frames().value_or(256);
  if (auto frames = variable("ORVALUNE_ENGINE_FRAMES")) {
    std::uint32_t value;
    if (text::read_unsigned(*frames, value)) config.frames = value;
  }

  std::string_view rest = origins;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) config.origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

std::string default_origins() {
  std::string list;
  for (auto domain : maker_domains) {
    if (!list.empty()) list += ',';
    list += wildcard_prefix;
    list += domain;
  }
  return list;
}

std::string configured_origins() {
  std::string result = variable("ORVALUNE_ENGINE_ORIGINS").value_or(default_origins());
  auto file = read_dev_origins_file();
  if (!file) return result;
  const auto accepted = local_dev_origins(*file);
  for (const auto& origin : accepted) {
    result += ',';
    result += origin;
  }
  return result;
}

std::vector<std::string> local_dev_origins(std::string_view file_text) {
  std::vector<std::string> accepted;
  while (!file_text.empty()) {
    const auto end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    file_text.remove_prefix(end == std::string_view::npos ? file_text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = line.substr(0, line.find('#'));
    line = text::trim(line);
    if (line.empty()) continue;

    const auto separator = line.find("://");
    if (separator == std::string_view::npos) continue;
    const auto scheme = line.substr(0, separator);
    if (scheme != "http" && scheme != "https") continue;
    auto host = line.substr(separator + 3);
    while (host.starts_with("*.")) host.remove_prefix(2);
    if (host.find_first_of("/?#@") != std::string_view::npos) continue;
    if (!is_local_host(host)) continue;
    accepted.emplace_back(line);
  }
  return accepted;
}

bool is_local_host(std::string_view host) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && all_digits(host.substr(colon + 1)))
    host = host.substr(0, colon);
  return host == "localhost" || host == "127.0.0.1" || ends_with_longer(host, ".local") ||
         ends_with_longer(host, ".localhost") || ends_with_longer(host, ".test");
}

bool is_local_dev_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  const auto scheme = url.substr(0, separator);
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(separator + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos && is_local_host(authority);
}

bool origin_allowed(const std::vector<std::string>& patterns, std::string_view origin) {
  if (is_app_origin(origin)) return true;
  for (const auto& pattern : patterns)
    if (pattern_matches(pattern, origin)) return true;
  return false;
}

}  // namespace native_engine::engine

// ---- start-up ----

namespace native_engine::engine {

Engine Engine::start(const EngineConfig& config) {
  dsp::keep_full_speed();

  auto [commands_in, commands_out] = make_ring<synth::Command>(1024);
  auto [reports_in, reports_out] = make_ring<audio::AudioReport>(16384);
  auto [updates_in, updates_out] = make_ring<project::ProjectUpdate>(64);
  auto [retired_in, retired_out] = make_ring<project::Retired>(128);

  auto audio_state = std::make_shared<Guarded<audio::AudioState>>(std::move(commands_out), std::move(reports_in),
                                                                    std::move(updates_out), std::move(retired_in));
  auto info = std::make_shared<Guarded<audio::EngineInfo>>();
  auto hello_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [failure_sender, failures] = make_channel<std::string>();

  auto input = std::make_shared<input::InputHub>();
  if (auto preferred = input->preferred.lock()) **preferred = server::load_preferred_input();
  if (auto devices = input->devices.lock()) **devices = input::input_device_names();

  std::shared_ptr<audio::HeardClock> clock;
  std::shared_ptr<meter::OutputMeter> meter;
  std::shared_ptr<audio::SoundSource> sound;
  if (auto state = audio_state->lock()) {
    clock = (*state)->clock;
    meter = (*state)->meter;
    sound = (*state)->sound;
  }

  auto host = audio::spawn_host(audio_state, info, input, hello_generation, std::move(failure_sender));
  host.send({audio::HostRequest::OpenOutput{std::nullopt, config.frames}});  // a failed send is ignored

  auto midi_inputs = std::make_shared<Guarded<std::vector<std::string>>>();
  auto monitors = std::make_shared<Guarded<std::vector<midi::MonitorQueue>>>();
  auto midi_access = std::make_shared<midi::MidiAccess>();
  midi::spawn_hub(audio_state, monitors, midi_inputs, midi_access, hello_generation);

  auto keyboard = virtual_midi::VirtualKeyboard::start(hello_generation);

  auto shared = std::make_shared<server::Shared>(server::Shared::Links{
      .audio = audio_state,
      .commands = std::move(commands_in),
      .host = std::move(host),
      .info = std::move(info),
      .midi_inputs = std::move(midi_inputs),
      .midi = std::move(midi_access),
      .monitors = std::move(monitors),
      .hello_generation = hello_generation,
      .origins = config.origins,
      .updates = std::move(updates_in),
      .input = std::move(input),
      .clock = std::move(clock),
      .sound = std::move(sound),
      .keyboard = std::move(keyboard),
      .meter = std::move(meter),
  });

  auto start_up_thread = [](std::string name, std::function<void()> body) {
    threads::spawn_or_end(std::move(name), "app", "failed to spawn thread", std::move(body));
  };
  start_up_thread("plugin-scan", [shared] {
    auto found = plugins::scan();
    log::info("plugins", text::fill("{} found", found.size()));
    if (auto list = shared->plugins.lock()) **list = std::move(found);
    shared->hello_generation->fetch_add(1);
  });
  start_up_thread("soundfont-load", [shared] { soundfont::load_cached(*shared); });

  return Engine{std::move(shared), std::move(reports_out), std::move(retired_out), std::move(failures), config.port};
}

}  // namespace native_engine::engine
