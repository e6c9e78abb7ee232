#include "display_platform.hpp"

#include <QGuiApplication>
#include <QString>

#include <cstdlib>

#include "base/log.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with headers included after it.
#include <X11/Xlib.h>

namespace orvalune_app {
namespace {

bool x_display_answers() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  ::Display* display = XOpenDisplay(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

void choose_display_platform() {
  if (set("QT_QPA_PLATFORM")) return;
  if (x_display_answers()) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (!set("WAYLAND_DISPLAY")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // A Wayland session without X is left to Qt; plug-in editors then say they need X11.
}

Surface surface_of_application() {
  const QString platform = QGuiApplication::platformName();
  if (platform != "offscreen" && platform != "minimal") return Surface::windows;
  native_engine::log::info("app", "no display can be reached — serving pages without a tray or windows");
  return Surface::none;
}

}  // namespace orvalune_app
