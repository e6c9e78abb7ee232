#include "plugins/clap/host.hpp"

#include "plugins/main_thread.hpp"
#include "plugins/plugins.hpp"
#include "base/text.hpp"

namespace native_engine::plugins::clap {

namespace {

// Set only around this host's own start_processing, process and stop_processing calls; separate
// from the render callback's mark, which stays on for the thread's whole life.
thread_local bool inside_processing = false;

extern "C" bool thread_check_main(const abi::clap_host* host) { return is_main_thread(host); }
extern "C" bool thread_check_audio(const abi::clap_host* host) { return is_audio_thread(host); }
extern "C" const void* host_get_extension(const abi::clap_host* host, const char* id) {
  return host_extension(host, id);
}
extern "C" void host_request(const abi::clap_host* host) { host_nothing(host); }

const abi::clap_host_thread_check thread_check{thread_check_main, thread_check_audio};

}  // namespace

Host::Host() {
  record_.version = abi::version_1_2_2;
  record_.host_data = nullptr;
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
  return std::string_view(id) == abi::thread_check_id ? &thread_check : nullptr;
}

// Restart, process and callback requests are not served, so `on_main_thread` is never called.
void host_nothing(const abi::clap_host*) noexcept {}

// This host calls a plug-in only on the main thread or inside its processing calls. Without a
// runner every thread may make main-thread calls (the scan child, tests). With one, the render
// callback's thread counts as not main even between processing calls.
bool is_main_thread(const abi::clap_host*) noexcept {
  if (inside_processing) return false;
  return !has_main_runner() || !on_audio_thread();
}

bool is_audio_thread(const abi::clap_host*) noexcept { return inside_processing; }

AudioScope::AudioScope() noexcept { inside_processing = true; }
AudioScope::~AudioScope() { inside_processing = false; }

std::string text(const char* c_text) {
  if (c_text == nullptr) return {};
  return native_engine::text::repair_utf8(c_text);
}

}  // namespace native_engine::plugins::clap
