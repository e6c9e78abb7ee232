/*
 * Runs bodies on new threads so that a throwing body ends in a log line. `start` builds the thread
 * and wraps the body in `guarded_entry`; `spawn` detaches that thread, and `spawn_or_end` aborts
 * the process when `spawn` fails.
 */
#include "base/threads.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"

namespace native_engine::threads {

std::string reason_of(std::exception_ptr error) {
  std::string reason = "an unknown failure";
  try {
    // Rethrowing a null pointer is undefined, so null keeps the default reason.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = text::repair_utf8(e.what());
  } catch (...) {
  }
  return reason;
}

void report_escape(std::string_view area, std::string_view what, std::exception_ptr error) noexcept {
  try {
    log::failure(area, text::fill("{} ended: {}", what, reason_of(error)));
  } catch (...) {
    // Nothing more can be said when even the line cannot be built.
  }
}

std::expected<std::thread, std::string> start(std::string name, std::string area, std::function<void()> body) {
  try {
    return std::thread([name, area = std::move(area), body = std::move(body)]() mutable {
      // Linux refuses a name longer than 15 bytes plus its terminator, so the name is cut first.
      pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
      guarded_entry(area, text::fill("the thread {}", name), body);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> spawn(std::string name, std::string area, std::function<void()> body) {
  auto thread = start(std::move(name), std::move(area), std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Destroying a thread that is still joinable would terminate the process.
  thread->detach();
  return {};
}

void spawn_or_end(std::string name, std::string area, std::string_view fatal, std::function<void()> body) {
  // Copied first, because `area` is moved away before a failure is logged.
  const std::string where = area;
  if (auto started = spawn(std::move(name), std::move(area), std::move(body)); !started) {
    log::failure(where, text::fill("{}: {}", fatal, started.error()));
    std::abort();
  }
}

}  // namespace native_engine::threads
