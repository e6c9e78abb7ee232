#include "plugin_windows.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QPointer>
#include <QSize>
#include <QSocketNotifier>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "main_runner.hpp"
#include "plugins/editor_loop.hpp"
#include "plugins/plugins.hpp"
#include "server/server.hpp"
#include "windows.hpp"
#include "xembed_notice.hpp"

namespace orvalune_app {
namespace {

using native_engine::plugins::EditorLoop;
using native_engine::plugins::PluginControl;

// How often a window looks whether its plug-in is still alive.
constexpr int gone_check_ms = 250;

// Which window holds each plug-in's editor now: the token of the window whose embed last
// succeeded. UI thread only. Keyed by the control's owner, which stays comparable once it is gone.
using Holders = std::map<std::weak_ptr<PluginControl>, std::uint64_t, std::owner_less<>>;
Holders& holders() {
  static Holders held;
  return held;
}

// Releases the editor when its window closes or goes, but only while that window holds it.
void release_if_holder(const std::weak_ptr<PluginControl>& weak, std::uint64_t token) {
  auto& held = holders();
  const auto holder = held.find(weak);
  if (holder == held.end() || holder->second != token) return;
  held.erase(holder);
  // A plug-in that left the project has closed its editor in its teardown already.
  if (auto control = weak.lock()) control->release_view();
}

// The shell's plug-in window of that native window id, or null.
QWidget* plugin_window(WId id) {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->internalWinId() == id && window->objectName().startsWith("plugin-")) return window;
  return nullptr;
}

// The editor's size is in physical pixels; Qt sizes windows in logical ones.
void size_to(QWidget& window, std::uint32_t width, std::uint32_t height) {
  const qreal ratio = window.devicePixelRatioF() > 0 ? window.devicePixelRatioF() : 1.0;
  window.setFixedSize(QSize(static_cast<int>(width / ratio), static_cast<int>(height / ratio)));
}

bool on_ui_thread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The desktop program's event loop lent to plug-in editors: Qt socket notifiers and timers, made,
// fired and deleted on the UI thread. Calls from other threads are posted there.
class QtEditorLoop final : public EditorLoop {
public:
  void watch(Id id, int fd, unsigned events, std::function<void(unsigned)> ready) override {
    on_ui([this, id, fd, events, ready = std::move(ready)] {
      auto& made = objects_[id];
      auto shared = std::make_shared<std::function<void(unsigned)>>(ready);
      for (const auto& [kind, event] : {std::pair{QSocketNotifier::Read, EditorLoop::readable},
                                        std::pair{QSocketNotifier::Write, EditorLoop::writable},
                                        std::pair{QSocketNotifier::Exception, EditorLoop::failed}}) {
        if (!(events & event)) continue;
        auto* notifier = new QSocketNotifier(fd, kind);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                         [shared, happened = static_cast<unsigned>(event)] { (*shared)(happened); });
        made.emplace_back(notifier);
      }
    });
  }

  void repeat(Id id, std::chrono::milliseconds period, std::function<void()> tick) override {
    on_ui([this, id, period, tick = std::move(tick)] {
      auto* timer = new QTimer;
      timer->setInterval(static_cast<int>(period.count()));
      QObject::connect(timer, &QTimer::timeout, timer, tick);
      timer->start();
      objects_[id].emplace_back(timer);
    });
  }

  void cancel(Id id) override {
    on_ui([this, id] {
      const auto found = objects_.find(id);
      if (found == objects_.end()) return;
      // Later: the handler being cancelled may be the one that is running now.
      for (const QPointer<QObject>& object : found->second)
        if (object) {
          if (auto* notifier = qobject_cast<QSocketNotifier*>(object.data())) notifier->setEnabled(false);
          if (auto* timer = qobject_cast<QTimer*>(object.data())) timer->stop();
          object->deleteLater();
        }
      objects_.erase(found);
    });
  }

  bool resize(void* window, std::uint32_t width, std::uint32_t height) override {
    const auto id = static_cast<WId>(reinterpret_cast<std::uintptr_t>(window));
    if (!on_ui_thread()) {
      // A CLAP editor may ask from any thread; its window is resized when the UI thread gets there.
      run_on_ui_thread([id, width, height] {
        if (QWidget* found = plugin_window(id)) size_to(*found, width, height);
      });
      return true;
    }
    QWidget* found = plugin_window(id);
    if (!found) return false;
    size_to(*found, width, height);
    return true;
  }

  // On the shell's own display connection: no second connection per editor.
  void embedded(void* window) override {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return;
    send_embedded_notice(x11->connection(), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window)));
  }

private:
  static void on_ui(native_engine::plugins::Job job) { run_on_ui_thread(std::move(job)); }

  std::map<Id, std::vector<QPointer<QObject>>> objects_;  // UI thread only
};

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
  size_to(*window, size->width, size->height);

  // The window keeps no plug-in alive: the project does. Once the plug-in has left the project
  // (and its teardown closed its editor) the window goes too, shown or hidden.
  const std::weak_ptr<PluginControl> weak = control;
  control.reset();
  const std::uint64_t token = number;
  holders()[weak] = token;
  on_close_request(*window, [weak, token] { release_if_holder(weak, token); });
  QObject::connect(window, &QObject::destroyed, [weak, token] { release_if_holder(weak, token); });
  auto* gone = new QTimer(window);
  QObject::connect(gone, &QTimer::timeout, window, [window, weak] {
    if (!weak.expired()) return;
    holders().erase(weak);
    window->hide();
    window->deleteLater();
  });
  gone->start(gone_check_ms);
  return {};
}

void install_window_opener(AppState& state) {
  if (!state.engine) return;
  // Editors borrow the UI thread's event loop for their descriptors and timers.
  native_engine::plugins::set_editor_loop(std::make_unique<QtEditorLoop>());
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
