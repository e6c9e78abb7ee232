// tray_port: the tray icon and its menu as the tray's logic sees them. The desktop program's
// adapter (qt_tray.hpp) carries every call to the UI thread; tests record the calls.
//
// Threads: any; an implementation must not block the caller on the UI thread. Errors of the
// framework are swallowed by the implementation (the tray never reports them).
#pragma once

#include <string>

#include "tray/tray_art.hpp"

namespace native_engine::tray {

// The tray icon "orvalune".
class TrayIconPort {
public:
  virtual ~TrayIconPort() = default;
  // Whether the icon exists now.
  virtual bool exists() = 0;
  virtual void set_icon(const Image& image) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// The menu's items, by their id ("engine", "audio", "midi", "pages", "at-login").
class TrayMenuPort {
public:
  virtual ~TrayMenuPort() = default;
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  virtual void set_checked(const std::string& id, bool checked) = 0;
};

}  // namespace native_engine::tray
