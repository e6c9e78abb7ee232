/*
 * Builds the status window around a web view and keeps it alive for the program's life in the tray
 * by turning close requests into hiding. One filter on the application sees the close events, runs
 * the listeners attached to that window and then hides it; `show_window` later brings the same
 * window back. The object name set while building is what the lookup by label relies on.
 */
#include "windows.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <unistd.h>

#include <utility>

#include "app_config.hpp"
#include "base/log.hpp"
#include "command_bridge.hpp"
#include "ui_pages.hpp"

namespace orvalune_app {
namespace {

// A window's own reaction to its close requests, kept as its child.
class CloseListener final : public QObject {
public:
  // Parented to the window, which both deletes it and lets the filter find it among the children.
  CloseListener(QWidget& window, std::function<void()> listener) : QObject(&window), listener_(std::move(listener)) {}
  void heard() { listener_(); }

private:
  std::function<void()> listener_;
};

class HideOnClose final : public QObject {
public:
  using QObject::QObject;
  // Returning true stops the event here, so the widget's own close handling does not run; false
  // lets it go on as usual.
  bool eventFilter(QObject* target, QEvent* event) override {
    // An application filter also sees events for objects that are not widgets, so the type is
    // tested before the cast.
    if (event->type() != QEvent::Close || !target->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(target);
    // Plain top-level windows only: menus and tooltips close as Qt closes them.
    if (widget->windowType() != Qt::Window) return false;
    // Not findChildren: without its own meta-object a listener would match every child object.
    for (QObject* child : widget->children())
      if (auto* listener = dynamic_cast<CloseListener*>(child)) listener->heard();
    // Marks the close as refused; otherwise Qt would take the window as closed.
    event->ignore();
    widget->hide();
    return true;
  }
};

// Uses the window's current size, so call it after resizing. For an area of 1920 × 1080 at the
// origin, whose centre is (959, 539), a window of 800 × 600 lands at (559, 239). Without a screen
// the window stays put.
void centre(QWidget& window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

}  // namespace

QWidget* find_window(std::string_view label) {
  const QString name = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->objectName() == name) return window;
  return nullptr;
}

bool status_window_can_run(const QApplication& app) {
  // The effective user decides, so a program raised to root by other means counts as root.
  if (::geteuid() != 0) return true;
  const auto no_sandbox = QStringLiteral("--no-sandbox");
  // The flags variable can hold several flags, so it is searched for the text; a program argument
  // must equal it.
  if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
      qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(no_sandbox) || app.arguments().contains(no_sandbox))
    return true;
  native_engine::log::failure("app", "no status window: its web view cannot run its sandbox as root, and the sandbox "
                                     "stays on (QTWEBENGINE_DISABLE_SANDBOX=1 switches it off) — the engine and the "
                                     "tray run without it");
  return false;
}

// The view has no parent, so nothing here deletes it.
QWidget* make_status_window() {
  auto* profile = QWebEngineProfile::defaultProfile();
  // Comes before the load below, which needs the handler to get its page.
  serve_ui_pages(*profile);
  auto* view = new QWebEngineView;
  view->setPage(make_app_page(*profile, view));
  view->setObjectName(QString::fromUtf8(config::main_label.data()));
  view->setWindowRole(view->objectName());
  view->setWindowTitle(QString::fromUtf8(config::main_title.data()));
  view->resize(config::main_width, config::main_height);
  view->setMinimumSize(config::main_min_width, config::main_min_height);
  centre(*view);
  (void)view->winId();
  // Loading starts while the window is still hidden; the `winId` call above has already created
  // its native window.
  view->load(ui_page_url(config::main_page.data()));
  return view;
}

void show_window() {
  QWidget* window = find_window(config::main_label);
  // Also the case when the status window was never made.
  if (!window) return;
  window->show();
  // Showing alone would leave an already visible window behind others.
  window->raise();
  window->activateWindow();
}

// The pointer is not kept because the window owns the listener. Each call adds another, and they
// run before the window is hidden.
void on_close_request(QWidget& window, std::function<void()> listener) {
  new CloseListener(window, std::move(listener));
}

void hide_windows_on_close(QApplication& app) { app.installEventFilter(new HideOnClose(&app)); }

}  // namespace orvalune_app
