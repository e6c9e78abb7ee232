// What a user's desktop sees of a program's windows: a connection of the test's own to the X
// display named by DISPLAY, through Xlib (top-level windows by title or role, their children,
// map state, size, size hints and focus, and the close request a window manager sends). A program
// may replace a window's X window (Qt does so when a web view first shows in it), so a window that
// is gone reads as unmapped and childless instead of ending the test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with headers included after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {

class Viewer {
public:
  Viewer() : display_(XOpenDisplay(std::getenv("DISPLAY"))) { XSetErrorHandler(&ignore_error); }
  ~Viewer() {
    if (display_) XCloseDisplay(display_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The top-level window of that title, or none.
  std::optional<Window> window_titled(const std::string& title) {
    for (Window window : children_of(DefaultRootWindow(display_)))
      if (text_property(window, "_NET_WM_NAME", "UTF8_STRING") == title) return window;
    return std::nullopt;
  }

  // The top-level window of that role (WM_WINDOW_ROLE), or none.
  std::optional<Window> window_with_role(const std::string& role) {
    for (Window window : children_of(DefaultRootWindow(display_)))
      if (text_property(window, "WM_WINDOW_ROLE", "STRING") == role) return window;
    return std::nullopt;
  }

  std::vector<Window> children_of(Window parent) {
    XSync(display_, False);
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return found;
    found.assign(children, children + count);
    if (children) XFree(children);
    return found;
  }

  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  std::pair<unsigned, unsigned> size_of(Window window) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth)) return {0, 0};
    return {width, height};
  }

  std::optional<std::pair<int, int>> minimum_of(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  // Whether the keyboard focus is on the window or inside it.
  bool has_focus(Window window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(display_)) {
      if (focus == window) return true;
      Window root = 0, up = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, focus, &root, &up, &children, &count)) return false;
      if (children) XFree(children);
      focus = up;
    }
    return false;
  }

  // What a window manager sends when the user clicks the close button.
  void ask_to_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

private:
  static int ignore_error(Display*, XErrorEvent*) { return 0; }

  std::string text_property(Window window, const char* property, const char* type_name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    const Atom name = XInternAtom(display_, property, False);
    const Atom wanted = XInternAtom(display_, type_name, False);
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, wanted, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      text.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return text;
  }

  Display* display_;
};

}  // namespace test_support
