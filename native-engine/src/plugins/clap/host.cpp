/*
 * Answers the calls a plug-in makes to its host and carries event-loop events back into the
 * plug-in. The constructor fills the C record with functions and the object's own address; the
 * plug-in asks that record for an extension and gets a table whose entries lead to `Host::Calls`,
 * mostly finding the `Host` again through `host_data`. Descriptors and timers are registered with
 * `handlers_`, whose callbacks return through `on_fd` and `on_timer`. The thread answers depend on
 * a thread-local mark that is set while an `AudioScope` lives.
 */
#include "plugins/clap/host.hpp"

#include "plugins/main_thread.hpp"
#include "plugins/plugins.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::clap {

namespace {

// Set only around this host's own start_processing, process and stop_processing calls; separate
// from the render callback's mark, which stays on for the thread's whole life.
thread_local bool inside_processing = false;

// The largest editor side a plug-in may ask for; beyond it a request is a plug-in's mistake.
constexpr std::uint32_t max_side = 16384;

// Bits outside the three known ones are dropped, so flags of 8 give 0, which `register_fd`
// refuses.
unsigned loop_events(std::uint32_t flags) {
  unsigned events = 0;
  if (flags & abi::posix_fd_read) events |= EditorLoop::readable;
  if (flags & abi::posix_fd_write) events |= EditorLoop::writable;
  if (flags & abi::posix_fd_error) events |= EditorLoop::failed;
  return events;
}

// The reverse of `loop_events`, for what the loop reports to the plug-in.
std::uint32_t fd_flags(unsigned happened) {
  std::uint32_t flags = 0;
  if (happened & EditorLoop::readable) flags |= abi::posix_fd_read;
  if (happened & EditorLoop::writable) flags |= abi::posix_fd_write;
  if (happened & EditorLoop::failed) flags |= abi::posix_fd_error;
  return flags;
}

// The cast trusts the caller to pair `Extension` with the matching `id`; nothing checks it. Null
// when there is no plug-in, or whatever the plug-in returns for an id it does not support.
template <class Extension>
const Extension* plugin_extension(const abi::clap_plugin* plugin, const char* id) {
  if (plugin == nullptr || plugin->get_extension == nullptr) return nullptr;
  return static_cast<const Extension*>(plugin->get_extension(plugin, id));
}

}  // namespace

// Nested in `Host` so that it can reach the private state. The functions are noexcept because an
// exception must not travel into the plug-in's C code; those that may allocate catch and return
// false.
struct Host::Calls {
  static Host* from(const abi::clap_host* host) noexcept {
    return host == nullptr ? nullptr : static_cast<Host*>(host->host_data);
  }

  static bool thread_check_main(const abi::clap_host* host) noexcept { return is_main_thread(host); }
  static bool thread_check_audio(const abi::clap_host* host) noexcept { return is_audio_thread(host); }
  static const void* get_extension(const abi::clap_host* host, const char* id) noexcept {
    return host_extension(host, id);
  }
  static void request(const abi::clap_host* host) noexcept { host_nothing(host); }

  // The loop's calls into the plug-in, on the main thread.
  static void on_fd(Host* self, int fd, unsigned happened) noexcept {
    // Read anew for each event; a null plug-in gives no extension, and the event is dropped.
    const auto* plugin = self->plugin_.load(std::memory_order_acquire);
    if (const auto* fds = plugin_extension<abi::clap_plugin_posix_fd_support>(plugin, abi::posix_fd_support_id);
        fds && fds->on_fd)
      fds->on_fd(plugin, fd, fd_flags(happened));
  }
  static void on_timer(Host* self, abi::clap_id timer) noexcept {
    const auto* plugin = self->plugin_.load(std::memory_order_acquire);
    if (const auto* timers = plugin_extension<abi::clap_plugin_timer_support>(plugin, abi::timer_support_id);
        timers && timers->on_timer)
      timers->on_timer(plugin, timer);
  }

  static bool register_fd(const abi::clap_host* host, int fd, std::uint32_t flags) noexcept {
    Host* self = from(host);
    // One watch per descriptor: a second registration is refused and the first stays as it was.
    if (self == nullptr || fd < 0 || loop_events(flags) == 0 || self->handlers_.watches_fd(fd)) return false;
    try {
      // The callback keeps a bare pointer to the `Host`, so it must not run after the `Host` is
      // gone.
      self->handlers_.watch(0, fd, loop_events(flags), [self, fd](unsigned happened) { on_fd(self, fd, happened); });
    } catch (...) {
      return false;
    }
    return true;
  }
  static bool modify_fd(const abi::clap_host* host, int fd, std::uint32_t flags) noexcept {
    Host* self = from(host);
    // The old watch goes first, since `register_fd` refuses a descriptor that is still watched.
    // Flags of 0 end with the removal and count as success.
    if (self == nullptr || !self->handlers_.remove_fd(fd)) return false;
    return flags == 0 || register_fd(host, fd, flags);
  }
  static bool unregister_fd(const abi::clap_host* host, int fd) noexcept {
    Host* self = from(host);
    return self != nullptr && self->handlers_.remove_fd(fd);
  }

  static bool register_timer(const abi::clap_host* host, std::uint32_t period_ms, abi::clap_id* timer_id) noexcept {
    Host* self = from(host);
    if (self == nullptr || timer_id == nullptr) return false;
    try {
      // The lock covers the counter and the map together, so two threads registering at once get
      // different ids.
      std::lock_guard guard(self->timers_lock_);
      if (self->next_timer_ == abi::invalid_id) return false;  // four billion timers in one instance
      const abi::clap_id id = self->next_timer_++;
      // The right side of the assignment is evaluated first: if `repeat` throws, no map entry is
      // left behind, only an id that is skipped.
      self->timers_[id] = self->handlers_.repeat(0, std::chrono::milliseconds(period_ms),
                                                  [self, id](unsigned) { on_timer(self, id); });
      *timer_id = id;
    } catch (...) {
      return false;
    }
    return true;
  }
  static bool unregister_timer(const abi::clap_host* host, abi::clap_id timer_id) noexcept {
    Host* self = from(host);
    if (self == nullptr) return false;
    LoopHandlers::Id registered = 0;
    {
      // The entry is taken out under the lock, so of two calls for one id only the first succeeds.
      // The lock is released before `handlers_` is called.
      std::lock_guard guard(self->timers_lock_);
      const auto found = self->timers_.find(timer_id);
      if (found == self->timers_.end()) return false;
      registered = found->second;
      self->timers_.erase(found);
    }
    return self->handlers_.remove(registered);
  }

  static void resize_hints_changed(const abi::clap_host*) noexcept {}
  // Any thread, as the format allows: the shell's loop moves the resize to the main thread.
  static bool request_resize(const abi::clap_host* host, std::uint32_t width, std::uint32_t height) noexcept {
    Host* self = from(host);
    void* window = self ? self->editor_window_.load(std::memory_order_acquire) : nullptr;
    EditorLoop* loop = editor_loop();
    // No resize without an open editor window or a loop. A side of 16384 still passes, 16385 does
    // not.
    if (window == nullptr || loop == nullptr || width == 0 || height == 0 || width > max_side || height > max_side)
      return false;
    try {
      return loop->resize(window, width, height);
    } catch (...) {
      return false;
    }
  }
  // The editor lives in a window of the shell's; the plug-in does not show or hide it.
  static bool request_show(const abi::clap_host*) noexcept { return false; }
  static bool request_hide(const abi::clap_host*) noexcept { return false; }
  static void closed(const abi::clap_host*, bool) noexcept {}
};

namespace {

extern "C" {
// Plain functions with C linkage, because the records declare their pointers inside `extern "C"`
// and linkage is part of a function's type.
bool thread_check_main(const abi::clap_host* host) { return Host::Calls::thread_check_main(host); }
bool thread_check_audio(const abi::clap_host* host) { return Host::Calls::thread_check_audio(host); }
const void* host_get_extension(const abi::clap_host* host, const char* id) { return Host::Calls::get_extension(host, id); }
void host_request(const abi::clap_host* host) { Host::Calls::request(host); }
bool host_register_fd(const abi::clap_host* host, int fd, std::uint32_t flags) {
  return Host::Calls::register_fd(host, fd, flags);
}
bool host_modify_fd(const abi::clap_host* host, int fd, std::uint32_t flags) {
  return Host::Calls::modify_fd(host, fd, flags);
}
bool host_unregister_fd(const abi::clap_host* host, int fd) { return Host::Calls::unregister_fd(host, fd); }
bool host_register_timer(const abi::clap_host* host, std::uint32_t period_ms, abi::clap_id* timer_id) {
  return Host::Calls::register_timer(host, period_ms, timer_id);
}
bool host_unregister_timer(const abi::clap_host* host, abi::clap_id timer_id) {
  return Host::Calls::unregister_timer(host, timer_id);
}
void host_resize_hints_changed(const abi::clap_host* host) { Host::Calls::resize_hints_changed(host); }
bool host_request_resize(const abi::clap_host* host, std::uint32_t width, std::uint32_t height) {
  return Host::Calls::request_resize(host, width, height);
}
bool host_request_show(const abi::clap_host* host) { return Host::Calls::request_show(host); }
bool host_request_hide(const abi::clap_host* host) { return Host::Calls::request_hide(host); }
void host_closed(const abi::clap_host* host, bool was_destroyed) { Host::Calls::closed(host, was_destroyed); }
}

// The tables are filled by position, so the order here must follow the fields in clap_abi.hpp.
// They are constant and shared by every `Host`.
const abi::clap_host_thread_check thread_check{thread_check_main, thread_check_audio};
const abi::clap_host_posix_fd_support posix_fd_support{host_register_fd, host_modify_fd, host_unregister_fd};
const abi::clap_host_timer_support timer_support{host_register_timer, host_unregister_timer};
const abi::clap_host_gui host_gui{host_resize_hints_changed, host_request_resize, host_request_show,
                                  host_request_hide, host_closed};

}  // namespace

Host::Host() {
  record_.version = abi::version_1_2_2;
  // The way back from the record to this object, for the extensions' calls.
  record_.host_data = this;
  // The record borrows these strings' buffers; they must not be changed or moved while a plug-in
  // can read the record.
  record_.name = name_.c_str();
  record_.vendor = vendor_.c_str();
  record_.url = url_.c_str();
  record_.version_text = version_.c_str();
  record_.get_extension = host_get_extension;
  record_.request_restart = host_request;
  record_.request_process = host_request;
  record_.request_callback = host_request;
}

const void* host_extension(const abi::clap_host*, const char* id) noexcept {
  if (id == nullptr) return nullptr;
  // A view compares the characters; comparing the bare pointers would miss the plug-in's own copy
  // of the id.
  const std::string_view wanted(id);
  if (wanted == abi::thread_check_id) return &thread_check;
  if (wanted == abi::posix_fd_support_id) return &posix_fd_support;
  if (wanted == abi::timer_support_id) return &timer_support;
  if (wanted == abi::gui_id) return &host_gui;
  return nullptr;
}

// Restart, process and callback requests are not served, so `on_main_thread` is never called.
void host_nothing(const abi::clap_host*) noexcept {}

// This host calls a plug-in only on the main thread or inside its processing calls. Without a
// runner every thread may make main-thread calls (the scan child, tests). With one, the render
// callback's thread counts as not main even between processing calls.
bool is_main_thread(const abi::clap_host*) noexcept {
  // Tested first, so a thread inside a processing call is never reported as both main and audio,
  // even without a runner.
  if (inside_processing) return false;
  return !has_main_runner() || !on_audio_thread();
}

bool is_audio_thread(const abi::clap_host*) noexcept { return inside_processing; }

// The mark is a flag, not a count: the end of an inner scope would clear it for the outer one, so
// scopes must not nest on a thread.
AudioScope::AudioScope() noexcept { inside_processing = true; }
AudioScope::~AudioScope() { inside_processing = false; }

// A plug-in may leave a text null, which becomes an empty string here; constructing from null
// would be undefined.
std::string text(const char* c_text) {
  if (c_text == nullptr) return {};
  return native_engine::text::repair_utf8(c_text);
}

}  // namespace native_engine::plugins::clap
