// qt_tray: the tray icon "orvalune" and its menu on Qt 6: a `QSystemTrayIcon` (StatusNotifier
// where a host runs, else the XEmbed tray) with a `QMenu` built from `tray_menu`. It is the one
// place the tray meets the framework: the animation and the status-line threads call its ports
// from their own threads, and every change is carried to the UI thread as a queued call.
//
// The desktop program's set-up step makes it with `tray_menu` (the title line and the launch at
// login's state), `TrayArt::plain(Dot::off)`, the title line and a `TrayMenuHandler` over it, then
// starts `run_tray_animation` and `run_status_lines` on threads of their own with it as their port.
//
// Threads: `create` and the destructor on the UI thread; the port calls from any thread (they
// never wait for the UI thread). Errors of the framework are ignored, as the tray never shows them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_menu.hpp"
#include "tray/tray_port.hpp"

class QMenu;
class QObject;
class QSystemTrayIcon;

namespace native_engine::tray {

class QtTray final : public TrayIconPort, public TrayMenuPort {
public:
  // UI thread, with a running QApplication. Shows the icon with `icon` and `tooltip` and the menu
  // of `items`; a left click opens the menu as a right click does. `on_choose` runs on the UI
  // thread with the id of each item the user picks.
  static std::shared_ptr<QtTray> create(const std::vector<MenuItem>& items, const Image& icon,
                                        const std::string& tooltip, std::function<void(std::string)> on_choose);
  ~QtTray() override;
  QtTray(const QtTray&) = delete;
  QtTray& operator=(const QtTray&) = delete;

  bool exists() override { return alive_.load(std::memory_order_acquire); }
  void set_icon(const Image& image) override;
  void set_tooltip(const std::string& text) override;
  void set_text(const std::string& id, const std::string& text) override;
  void set_checked(const std::string& id, bool checked) override;

  // UI thread: the framework's objects, for the program's wiring and for tests.
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

private:
  QtTray() = default;
  // Runs `change` on the UI thread, unless the tray is gone by then.
  void on_ui_thread(std::function<void()> change);

  QObject* context_ = nullptr;  // owns the menu and the icon; queued changes die with it
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  std::atomic<bool> alive_{false};
};

}  // namespace native_engine::tray
