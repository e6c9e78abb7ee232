// The editors' event loop as a test runs it: a poll() loop of the test's own on the test's
// thread, in the place of the desktop program's Qt loop, installed once for the test program.
// Tests run it until what they wait for has happened; its resizes resize the X window given, and
// its embedded notices reach the given window's children, through a connection of its own to the
// display named by DISPLAY (xcb, which brings no macros).
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "plugins/editor_loop.hpp"

namespace test_support {

class PollLoop final : public native_engine::plugins::EditorLoop {
public:
  struct Resize {
    std::uintptr_t window = 0;
    std::uint32_t width = 0, height = 0;
  };

  void watch(Id id, int fd, unsigned events, std::function<void(unsigned)> ready) override {
    std::lock_guard guard(lock_);
    watches_[id] = Watch{fd, events, std::make_shared<std::function<void(unsigned)>>(std::move(ready))};
  }
  void repeat(Id id, std::chrono::milliseconds period, std::function<void()> tick) override {
    std::lock_guard guard(lock_);
    timers_[id] = Timer{period, Clock::now() + period, std::make_shared<std::function<void()>>(std::move(tick))};
  }
  void cancel(Id id) override {
    std::lock_guard guard(lock_);
    watches_.erase(id);
    timers_.erase(id);
  }
  bool resize(void* window, std::uint32_t width, std::uint32_t height) override {
    // Without a display there is nothing to resize; the request is still taken, and kept.
    if (std::getenv("DISPLAY") != nullptr) {
      xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
      if (!xcb_connection_has_error(connection)) {
        const std::uint32_t size[] = {width, height};
        xcb_configure_window(connection, static_cast<xcb_window_t>(reinterpret_cast<std::uintptr_t>(window)),
                             XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // a round trip
      }
      xcb_disconnect(connection);
    }
    std::lock_guard guard(lock_);
    resizes_.push_back({reinterpret_cast<std::uintptr_t>(window), width, height});
    return true;
  }
  // XEmbed's embedded notice to every child of the window, as the desktop shell sends it.
  void embedded(void* window) override {
    const auto embedder = static_cast<xcb_window_t>(reinterpret_cast<std::uintptr_t>(window));
    {
      std::lock_guard guard(lock_);
      embedded_.push_back(embedder);
    }
    if (std::getenv("DISPLAY") == nullptr) return;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_query_tree_reply_t* tree =
        xcb_connection_has_error(connection) ? nullptr
                                             : xcb_query_tree_reply(connection, xcb_query_tree(connection, embedder), nullptr);
    xcb_intern_atom_reply_t* atom =
        tree ? xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 7, "_XEMBED"), nullptr) : nullptr;
    if (tree && atom) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_client_message_event_t notice{};
        notice.response_type = XCB_CLIENT_MESSAGE;
        notice.format = 32;
        notice.window = children[i];
        notice.type = atom->atom;
        notice.data.data32[3] = embedder;  // time now, XEMBED_EMBEDDED_NOTIFY, no detail, version 0
        xcb_send_event(connection, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notice));
      }
      std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // a round trip
    }
    std::free(atom);
    std::free(tree);
    xcb_disconnect(connection);
  }

  // Runs ready descriptors and due timers until `done` answers true or `within` has passed.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = Clock::now() + within;
    while (!done()) {
      if (Clock::now() > until) return false;
      run_once(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::size_t watches() const {
    std::lock_guard guard(lock_);
    return watches_.size();
  }
  std::size_t timers() const {
    std::lock_guard guard(lock_);
    return timers_.size();
  }
  std::vector<Resize> resizes() const {
    std::lock_guard guard(lock_);
    return resizes_;
  }
  // The windows the engine asked to tell that they are embedded, in order.
  std::vector<std::uint32_t> embedded_windows() const {
    std::lock_guard guard(lock_);
    return embedded_;
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    int fd;
    unsigned events;
    std::shared_ptr<std::function<void(unsigned)>> ready;
  };
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point due;
    std::shared_ptr<std::function<void()>> tick;
  };

  // One pass: callbacks run without the lock, as a handler may register or cancel.
  void run_once(std::chrono::milliseconds wait) {
    std::vector<pollfd> asked;
    std::vector<std::shared_ptr<std::function<void(unsigned)>>> calls;
    std::vector<std::shared_ptr<std::function<void()>>> ticks;
    {
      std::lock_guard guard(lock_);
      for (const auto& [id, watch] : watches_) {
        short events = 0;
        if (watch.events & readable) events |= POLLIN;
        if (watch.events & writable) events |= POLLOUT;
        asked.push_back({watch.fd, events, 0});
        calls.push_back(watch.ready);
      }
    }
    if (::poll(asked.data(), asked.size(), static_cast<int>(wait.count())) > 0)
      for (std::size_t i = 0; i < asked.size(); ++i) {
        unsigned happened = 0;
        if (asked[i].revents & (POLLIN | POLLHUP)) happened |= readable;
        if (asked[i].revents & POLLOUT) happened |= writable;
        if (asked[i].revents & (POLLERR | POLLNVAL)) happened |= failed;
        if (happened) (*calls[i])(happened);
      }
    {
      std::lock_guard guard(lock_);
      for (auto& [id, timer] : timers_)
        if (Clock::now() >= timer.due) {
          timer.due = Clock::now() + timer.period;
          ticks.push_back(timer.tick);
        }
    }
    for (const auto& tick : ticks) (*tick)();
  }

  mutable std::mutex lock_;
  std::map<Id, Watch> watches_;
  std::map<Id, Timer> timers_;
  std::vector<Resize> resizes_;
  std::vector<std::uint32_t> embedded_;
};

// The test program's loop, installed on first use (the process keeps the first loop installed).
inline PollLoop& poll_loop() {
  static PollLoop* const loop = [] {
    auto made = std::make_unique<PollLoop>();
    PollLoop* raw = made.get();
    native_engine::plugins::set_editor_loop(std::move(made));
    return raw;
  }();
  return *loop;
}

}  // namespace test_support
