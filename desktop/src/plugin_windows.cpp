#include "plugin_windows.hpp"

#include <QGuiApplication>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "main_runner.hpp"
#include "plugins/plugins.hpp"
#include "server/server.hpp"
#include "windows.hpp"

namespace orvalune_app {
namespace {

using native_engine::plugins::PluginControl;

// Which window holds each plug-in's editor now: the token of the window whose embed last
// succeeded. UI thread only; a control stays alive while a window that showed it exists.
std::map<const PluginControl*, std::uint64_t>& holders() {
  static std::map<const PluginControl*, std::uint64_t> held;
  return held;
}

// Releases the editor when its window closes or goes, but only while that window holds it.
void release_if_holder(const std::shared_ptr<PluginControl>& control, std::uint64_t token) {
  auto& held = holders();
  const auto holder = held.find(control.get());
  if (holder == held.end() || holder->second != token) return;
  held.erase(holder);
  control->release_view();
}

}  // namespace

std::expected<void, std::string> open_plugin_window(std::shared_ptr<PluginControl> control, const std::string& title) {
  const std::uint32_t number = open_plugin_window_detail::NEXT.fetch_add(1);
  const QString label = QString::fromStdString(native_engine::text::fill("plugin-{}", number));
  auto* window = new QWidget;
  window->setAttribute(Qt::WA_NativeWindow);
  window->setObjectName(label);
  window->setWindowRole(label);
  window->setWindowTitle(QString::fromStdString(title));
  window->setFixedSize(600, 400);
  window->show();
  if (QGuiApplication::platformName() != "xcb")
    return std::unexpected(native_engine::text::fill(
        "plug-in editors need an X11 display, and this program runs on \"{}\"", QGuiApplication::platformName().toStdString()));
  const WId id = window->winId();
  if (id == 0) return std::unexpected(std::string("the window has no X11 window id"));

  const auto size = control->embed_view(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
  if (!size) {
    delete window;
    return std::unexpected(std::string("This plugin shows no window"));
  }
  // The editor's size is in physical pixels; Qt sizes windows in logical ones.
  const qreal ratio = window->devicePixelRatioF() > 0 ? window->devicePixelRatioF() : 1.0;
  window->setFixedSize(QSize(static_cast<int>(size->width / ratio), static_cast<int>(size->height / ratio)));

  const std::uint64_t token = number;
  holders()[control.get()] = token;
  on_close_request(*window, [control, token] { release_if_holder(control, token); });
  QObject::connect(window, &QObject::destroyed, [control, token] { release_if_holder(control, token); });
  return {};
}

void install_window_opener(AppState& state) {
  if (!state.engine) return;
  native_engine::server::WindowOpener opener = [](std::shared_ptr<PluginControl> control, std::string title) {
    run_on_ui_thread([control = std::move(control), title = std::move(title)]() mutable {
      if (auto opened = open_plugin_window(std::move(control), title); opened)
        native_engine::log::info("app", native_engine::text::fill("plugin window: {}", title));
      else
        native_engine::log::failure("app", native_engine::text::fill("plugin window {}: {}", title, opened.error()));
    });
  };
  auto slot = state.engine->window_opener.lock();
  if (!slot) return;
  **slot = std::move(opener);
}

}  // namespace orvalune_app
