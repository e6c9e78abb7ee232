// clap host record: what this host hands a CLAP plug-in about itself. `Host` is one instance's
// record (its texts, the `clap_host` that points at them, the "clap.thread-check" extension);
// `AudioScope` marks the calling thread as inside this host's `start_processing`, `process` or
// `stop_processing` call, which is what the thread check answers from. `text` turns a plug-in's
// C text into UTF-8.
//
// Threads: a `Host` is made and freed on the main thread and read by the plug-in from any thread;
// the audio flag is per thread. Nothing here allocates except `Host` and `text`.
#pragma once

#include <memory>
#include <string>

#include "plugins/clap/clap_abi.hpp"

namespace native_engine::plugins::clap {

// The maker's web-site address the host record names; a setting of the deployment.
inline constexpr const char* maker_url = "https://orvalune.com";

// One plug-in instance's host record, at a fixed address from `create_plugin` until after the
// plug-in's `destroy`. Copying or moving would break the pointers the plug-in keeps.
class Host {
public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  const abi::clap_host* record() const noexcept { return &record_; }

private:
  std::string name_ = "Orvalune";
  std::string vendor_ = "Orvalune";
  std::string url_ = maker_url;
  std::string version_ = "0.1.0";
  abi::clap_host record_{};
};

// Host callbacks, as the ABI names them; safe on any thread, never throw.
const void* host_extension(const abi::clap_host* host, const char* id) noexcept;
void host_nothing(const abi::clap_host* host) noexcept;
bool is_main_thread(const abi::clap_host* host) noexcept;
bool is_audio_thread(const abi::clap_host* host) noexcept;

// Marks this thread as inside a plug-in's processing call for its lifetime; audio thread, no
// allocation. Scopes do not nest.
class AudioScope {
public:
  AudioScope() noexcept;
  ~AudioScope();
  AudioScope(const AudioScope&) = delete;
  AudioScope& operator=(const AudioScope&) = delete;
};

// A plug-in's NUL-terminated text as UTF-8, ill-formed bytes replaced by U+FFFD; "" for null.
std::string text(const char* c_text);

}  // namespace native_engine::plugins::clap
