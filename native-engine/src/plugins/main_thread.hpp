// main_thread: carries a plug-in call that the plug-in formats require on the desktop program's
// main (UI) thread from any engine thread to that thread and its answer back. The desktop shell
// installs one `MainRunner` for the process; `on_main` hands each call to it as a job and waits for
// the answer. Without a runner, and on the thread marked as the audio thread, calls run in place,
// so the render callback never waits for the main thread.
//
// Threads: any. `on_main` blocks (without a time-out) until the main thread ran or dropped the job;
// it allocates. `mark_audio_thread` and `on_audio_thread` are audio-thread safe.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace native_engine::plugins {

// A call to run on the main thread: no arguments, no result; owns what it needs.
using Job = std::move_only_function<void()>;

// The desktop shell's carrier of jobs to the main thread. It must run every job it accepts exactly
// once on the main thread, in the order of arrival; run a job handed in on the main thread itself
// before `run` returns; and destroy unrun a job that can no longer reach the main thread (its event
// loop ended because the program quits).
class MainRunner {
public:
  virtual ~MainRunner() = default;
  virtual void run(Job job) = 0;
};

// Installs the runner for the life of the process. The first call wins: a later runner is
// destroyed at once, never called.
void set_main_runner(std::unique_ptr<MainRunner> runner);
bool has_main_runner() noexcept;

// Marks the calling thread as the audio thread for good; marking again changes nothing. The render
// callback calls it at the start of every buffer. Never blocks or allocates.
void mark_audio_thread() noexcept;
// Whether the calling thread was marked as the audio thread.
bool on_audio_thread() noexcept;

// Marks the calling thread as rendering (as the audio thread is) for the scope's life, and gives
// back its earlier mark at the end: an offline mix's worker, so that plug-in calls made while it
// renders take the audio thread's paths (in place, never through the main thread). Never blocks or
// allocates.
class RenderingScope {
public:
  RenderingScope() noexcept;
  ~RenderingScope();
  RenderingScope(const RenderingScope&) = delete;
  RenderingScope& operator=(const RenderingScope&) = delete;

private:
  bool was_marked_;
};

// What `on_main` answers for a call of `f`: f's result, or `std::monostate` for a call that gives
// nothing back.
template <class F>
using MainResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                      std::invoke_result_t<F&>>;

// Runs f on the main thread and answers its result, or none when the runner destroyed the job
// unrun (the program is quitting). In place when no runner is installed or the caller is the
// audio thread. f may refer to the caller's locals: the call returns only after f ran or was
// dropped. An exception that f throws reaches the caller.
template <class F>
std::optional<MainResult<F>> on_main(F&& f);

// ---- implementation ----

namespace main_thread_detail {

MainRunner* installed_runner() noexcept;

template <class T>
T call_for_result(auto& f) {
  if constexpr (std::is_same_v<T, std::monostate> && std::is_void_v<decltype(f())>) {
    f();
    return {};
  } else {
    return f();
  }
}

// The reply channel of one call: room for one answer (a value or f's exception). The sending end
// travels inside the job; when the job is destroyed without sending, the caller learns it.
template <class T>
struct Reply {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::optional<T> value;
  std::exception_ptr failure;
  bool closed = false;  // the sending end is gone

  void close() {
    std::lock_guard guard(lock);
    closed = true;
    changed.notify_all();
  }
};

template <class T>
class Sender {
public:
  explicit Sender(std::shared_ptr<Reply<T>> reply) : reply_(std::move(reply)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (reply_) reply_->close();
  }
  // Places the answer and releases the sending end: the caller wakes even while the runner still
  // holds the finished job. Never waits, the one slot being free.
  void send(std::optional<T> value, std::exception_ptr failure) {
    {
      std::lock_guard guard(reply_->lock);
      reply_->value = std::move(value);
      reply_->failure = std::move(failure);
    }
    std::exchange(reply_, nullptr)->close();
  }

private:
  std::shared_ptr<Reply<T>> reply_;
};

}  // namespace main_thread_detail

template <class F>
std::optional<MainResult<F>> on_main(F&& f) {
  using T = MainResult<F>;
  using namespace main_thread_detail;
  MainRunner* runner = installed_runner();
  if (!runner || on_audio_thread()) return call_for_result<T>(f);

  auto reply = std::make_shared<Reply<T>>();
  runner->run([work = std::forward<F>(f), sender = Sender<T>(reply)]() mutable {
    try {
      sender.send(call_for_result<T>(work), nullptr);
    } catch (...) {
      sender.send(std::nullopt, std::current_exception());
    }
  });
  std::unique_lock guard(reply->lock);
  reply->changed.wait(guard, [&] { return reply->closed; });
  if (reply->failure) std::rethrow_exception(reply->failure);
  return std::move(reply->value);
}

}  // namespace native_engine::plugins
