/*
 * Builds the tray out of parts that refer to one another. The art is decoded before anything else,
 * so a failure leaves no icon and no thread behind. The icon comes next, then the handler built
 * over it, and last the two threads, which share the icon and the engine with the menu.
 */
#include "shell_tray.hpp"

#include <QCoreApplication>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app_config.hpp"
#include "base/threads.hpp"
#include "tray/autostart.hpp"
#include "tray/qt_tray.hpp"
#include "tray/status_lines.hpp"
#include "tray/tray_animation.hpp"
#include "tray/tray_menu.hpp"
#include "url_opener.hpp"
#include "windows.hpp"

namespace orvalune_app {
namespace {

namespace tray = native_engine::tray;

// Reads the link to the running executable; when that fails the error is swallowed and the path is
// empty.
std::filesystem::path running_program() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

// What the menu's handler refers to; kept for the life of the process.
struct TrayParts {
  // Declared before the handler that is built over them, the entry and the icon are also destroyed
  // after it.
  tray::Autostart at_login{std::string(config::app_id), running_program()};
  std::shared_ptr<tray::QtTray> icon;
  std::unique_ptr<tray::TrayMenuHandler> handler;
};

}  // namespace

std::expected<void, std::string> start_tray(std::shared_ptr<AppState> state, const std::string& title_line) {
  const auto art = tray::TrayArt::load();
  if (!art) return std::unexpected(std::string("the tray's art does not decode"));
  // Static storage lets the icon's callback use the parts without capturing them, after this call
  // has returned.
  static TrayParts parts;
  // A state that cannot be read shows in the menu as off.
  const auto at_login = parts.at_login.is_on();
  // The handler is still null here: the callback looks it up only when an item is chosen, so it
  // must be set before the event loop delivers a choice.
  parts.icon = tray::QtTray::create(tray::tray_menu(title_line, at_login && *at_login), art->plain(tray::Dot::off),
                                    title_line, [](const std::string& id) { parts.handler->choose(id); });
  parts.handler = std::make_unique<tray::TrayMenuHandler>(
      state->engine, parts.at_login, *parts.icon,
      tray::MenuActions{[] { QCoreApplication::exit(0); }, [] { show_window(); },
                        [](const std::string& address) { (void)open_url(address); }});

  // The threads hold the state's problem text and last levels through the state itself.
  std::shared_ptr<native_engine::Guarded<native_engine::meter::Levels>> last_levels(state, &state->last_levels);
  // Points at the member but counts as an owner of the whole state.
  std::shared_ptr<native_engine::Guarded<std::optional<std::string>>> problem(state, &state->problem);
  // Null when `start_engine` found the port taken; both threads then receive the null.
  auto engine = state->engine;
  std::shared_ptr<tray::QtTray> icon = parts.icon;
  native_engine::threads::spawn_or_end("tray-animation", "app", "the tray animation thread",
                                       [engine, last_levels, title_line, icon] {
                                         tray::run_tray_animation(engine, last_levels, title_line, icon);
                                       });
  native_engine::threads::spawn_or_end("status-lines", "app", "the status-line thread", [engine, problem, icon] {
    tray::run_status_lines(engine, problem, icon);
  });
  return {};
}

}  // namespace orvalune_app
