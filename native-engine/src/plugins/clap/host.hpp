// clap host record: what this host hands a CLAP plug-in about itself. `Host` is one instance's
// record (its texts, the `clap_host` that points at them) and the host extensions the plug-in may
// ask for: "clap.thread-check"; "clap.posix-fd-support" and "clap.timer-support", which lend it
// the desktop program's event loop (`editor_loop`) and run its `on_fd` and `on_timer` on the main
// thread; and "clap.gui", whose resize requests resize the shell's window its editor sits in.
// `AudioScope` marks the calling thread as inside this host's `start_processing`, `process` or
// `stop_processing` call, which is what the thread check answers from. `text` turns a plug-in's
// C text into UTF-8.
//
// Threads: a `Host` is made and freed on the main thread and read by the plug-in from any thread;
// the audio flag is per thread. Registrations take a short lock; nothing here allocates on the
// audio thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/clap/clap_abi.hpp"
#include "plugins/editor_loop.hpp"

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

  // The plug-in the record was handed to, which the loop's callbacks reach; set once it exists.
  void attach(const abi::clap_plugin* plugin) noexcept { plugin_.store(plugin, std::memory_order_release); }
  // The shell's window the plug-in's editor sits in, or null; its resize requests resize it.
  void set_editor_window(void* window) noexcept { editor_window_.store(window, std::memory_order_release); }
  // What the plug-in registered with the event loop.
  LoopHandlers& handlers() noexcept { return handlers_; }

  // The host side of the extensions; `from` finds the record's `Host` (null for a foreign record).
  struct Calls;

private:
  std::string name_ = "Orvalune";
  std::string vendor_ = "Orvalune";
  std::string url_ = maker_url;
  std::string version_ = "0.1.0";
  abi::clap_host record_{};
  std::atomic<const abi::clap_plugin*> plugin_{nullptr};
  std::atomic<void*> editor_window_{nullptr};
  std::mutex timers_lock_;                        // guards timers_ and next_timer_
  std::map<abi::clap_id, LoopHandlers::Id> timers_;  // the plug-in's timer ids
  abi::clap_id next_timer_ = 0;
  LoopHandlers handlers_;  // last: it goes first, before anything its callbacks use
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
