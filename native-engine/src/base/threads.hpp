// The one way the engine starts threads and runs tasks: `guarded_entry` runs a body so that an
// escaping exception ends only that thread or task, with one failure line, never the process;
// `spawn` starts a named, detached thread whose body runs under it; `start` the same thread for an
// owner that joins it.
//
// Threads: any. `spawn` allocates and may fail with the system's text.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace native_engine::threads {

// Logs the exception of a body that failed: "[{area}] {what} ended: {reason}".
void report_escape(std::string_view area, std::string_view what, std::exception_ptr error) noexcept;

// What an exception says: its `what()` as valid UTF-8, or "an unknown failure". Allocates.
std::string reason_of(std::exception_ptr error);

// Runs the body; an escaping exception is reported and swallowed. Returns false when it escaped.
template <class Body>
bool guarded_entry(std::string_view area, std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    report_escape(area, what, std::current_exception());
    return false;
  }
}

// Starts a detached thread with the system name `name` (cut to 15 bytes) running the body under
// `guarded_entry`. The error text when the system cannot create it.
std::expected<void, std::string> spawn(std::string name, std::string area, std::function<void()> body);

// `spawn` without the detach: the caller owns the thread and must join it.
std::expected<std::thread, std::string> start(std::string name, std::string area, std::function<void()> body);

// `spawn` for a thread the engine cannot run without: when the system cannot create it, the
// program ends with the fatal error "{fatal}: {reason}".
void spawn_or_end(std::string name, std::string area, std::string_view fatal, std::function<void()> body);

}  // namespace native_engine::threads
