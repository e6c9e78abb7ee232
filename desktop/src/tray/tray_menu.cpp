/*
 * Builds the menu in its starting state and routes a chosen item to whatever carries it out. The
 * two halves meet only in the id strings: `choose` compares against the ids that `tray_menu` hands
 * out, so an id must change in both places together. Quitting, the status window and the browser
 * go through the caller's callbacks, while restarting audio goes straight to the engine.
 */
#include "tray/tray_menu.hpp"

#include "server/server.hpp"
#include "tray/site.hpp"

namespace native_engine::tray {

std::vector<MenuItem> tray_menu(const std::string& title_line, bool at_login) {
  using Kind = MenuItem::Kind;
  const auto make = [](Kind kind, std::string id, std::string text, bool enabled, bool checked = false,
                       std::string accelerator = {}) {
    return MenuItem{kind, std::move(id), std::move(text), enabled, checked, std::move(accelerator)};
  };
  // Both separators are copies of this one and share an empty id, so an id lookup cannot tell them
  // apart.
  const MenuItem separator = make(Kind::separator, {}, {}, false);
  return {
      make(Kind::item, "name", title_line, false),
      make(Kind::item, "engine", "Orvalune Engine", false),
      make(Kind::item, "audio", "Audio: starting…", false),
      make(Kind::item, "midi", "MIDI: none", false),
      make(Kind::item, "pages", "Connected: none", false),
      separator,
      make(Kind::item, "open-site", "Open " + site_host(), true),
      make(Kind::item, "show-status", "Show status…", true),
      make(Kind::item, "restart-audio", "Restart audio", true),
      make(Kind::check, "at-login", "Open at login", true, at_login),
      separator,
      make(Kind::item, "quit", "Quit Orvalune Engine", true, false, "CmdOrCtrl+Q"),
  };
}

TrayMenuHandler::TrayMenuHandler(std::shared_ptr<server::Shared> engine, LaunchAtLogin& at_login, TrayMenuPort& menu,
                                 MenuActions actions)
    : engine_(std::move(engine)), at_login_(at_login), menu_(menu), actions_(std::move(actions)) {}

void TrayMenuHandler::choose(std::string_view id) {
  if (id == "quit") {
    actions_.quit();
  } else if (id == "at-login") {
    toggle_at_login();
  } else if (id == "open-site") {
    actions_.open_url(dashboard_address());
  } else if (id == "show-status") {
    actions_.show_status();
  } else if (id == "restart-audio") {
    // Without an engine the item can still be chosen and does nothing. The result of the request
    // is dropped.
    if (engine_) (void)engine_->audio.reopen_output();
  }
}

void TrayMenuHandler::toggle_at_login() {
  // Two questions in one answer: whether the facility replied, and what it said.
  const auto on = at_login_.is_on();
  (void)at_login_.set(!(on && *on));  // no, or no answer: switch it on
  // The mark shows what the facility says now, not what was asked of it.
  const auto now_on = at_login_.is_on();
  // A failed second reading shows as unchecked; a failed switch leaves the mark at the state the
  // facility still reports.
  menu_.set_checked("at-login", now_on && *now_on);
}

}  // namespace native_engine::tray
