// An Xvfb server of a test's own, on a display it picks itself, with one top-level window that
// plug-in editors are embedded in; DISPLAY names it for the test's scope.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    const auto number_file = folder_.path() / "display";
    auto started = test_support::spawn_program(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
        {.in = "/dev/null", .out = number_file.string(), .err = "/dev/null"});
    if (!started) return;
    server_.emplace(std::move(*started));
    // Xvfb writes the display number once it accepts clients; a missing server ends the wait.
    std::string number;
    while (number.empty() || number.back() != '\n') {
      if (auto ended = server_->try_wait(); !ended || *ended) {
        server_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(number_file);
      std::getline(in, number);
      if (!in.eof()) number += '\n';
    }
    number.pop_back();
    name_ = ":" + number;
    env_.emplace("DISPLAY", name_);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) return;
    parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(display_, parent_);
    XSync(display_, False);
  }
  ~PrivateDisplay() {
    if (display_) XCloseDisplay(display_);
    if (server_) test_support::end_program(*server_);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ready() const { return display_ != nullptr; }
  void* parent() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent_)); }
  Window parent_id() const { return parent_; }

  // Whether the window is mapped and all its ancestors are.
  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }
  std::pair<unsigned, unsigned> size_of(Window window) const {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth)) return {0, 0};
    return {width, height};
  }
  // The colour (0xRRGGBB) the window shows at a point; none when it cannot be read (unmapped).
  std::optional<unsigned long> colour_at(Window window, int x, int y) const {
    if (!viewable(window)) return std::nullopt;
    XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }

  // The child windows of the parent, as the server knows them now.
  std::vector<Window> children() const {
    XSync(display_, False);
    Window root = 0, up = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display_, parent_, &root, &up, &list, &count)) {
      found.assign(list, list + count);
      if (list) XFree(list);
    }
    return found;
  }

 private:
  test_support::TempFolder folder_;
  std::optional<test_support::Child> server_;
  std::string name_;
  std::optional<test_support::ScopedEnv> env_;
  Display* display_ = nullptr;
  Window parent_ = 0;
};

}  // namespace test_support
