#include "plugins/main_thread.hpp"

#include <atomic>

namespace native_engine::plugins {
namespace {

// Filled once and never emptied: the runner lives until the process ends, so readers need no lock.
// Acquire/release so a reader that sees the pointer also sees the runner it points to.
std::atomic<MainRunner*> MAIN_RUNNER{nullptr};

thread_local bool AUDIO_THREAD = false;

}  // namespace

namespace main_thread_detail {
MainRunner* installed_runner() noexcept { return MAIN_RUNNER.load(std::memory_order_acquire); }
}  // namespace main_thread_detail

void set_main_runner(std::unique_ptr<MainRunner> runner) {
  MainRunner* expected = nullptr;
  if (runner && MAIN_RUNNER.compare_exchange_strong(expected, runner.get(), std::memory_order_acq_rel))
    (void)runner.release();  // owned by the slot from now on
  // Otherwise the later runner goes here, unused.
}

bool has_main_runner() noexcept { return main_thread_detail::installed_runner() != nullptr; }

void mark_audio_thread() noexcept { AUDIO_THREAD = true; }
bool on_audio_thread() noexcept { return AUDIO_THREAD; }

RenderingScope::RenderingScope() noexcept : was_marked_(AUDIO_THREAD) { AUDIO_THREAD = true; }
RenderingScope::~RenderingScope() { AUDIO_THREAD = was_marked_; }

}  // namespace native_engine::plugins
