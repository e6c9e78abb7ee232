// tray-test-host: the tray as the desktop program carries it, in a Qt host of the tests' own that
// answers questions about it (the program has no such port): a QApplication, a started and served
// engine, the real tray icon and menu (QtTray), the tray animation thread and the status-line thread.
//
// It reads one command a line from the fifo that ORVALUNE_TRAY_HOST_COMMANDS names and answers on
// standard output: "geometry" (the icon's global rectangle), "menu" (every item: id, text, the
// shortcut shown, enabled, checked), "trigger {id}" (the item is chosen as a click would).
// Standard output also takes "open {url}" and "show-status" for the actions that would leave the
// test's reach.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>

#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "engine/engine.hpp"
#include "server/runtime.hpp"
#include "server/server.hpp"
#include "tray/autostart.hpp"
#include "tray/qt_tray.hpp"
#include "tray/status_lines.hpp"
#include "tray/tray_animation.hpp"

namespace {

using namespace native_engine;

const std::string title_line = "Orvalune Engine 0.7.8";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void serve(engine::Engine engine) {
  runtime::Runtime runtime(2);
  boost::asio::co_spawn(runtime.context(), engine::Engine::serve(std::move(engine), runtime),
                        [&](std::exception_ptr, std::string error) {
                          log::failure("app", text::fill("the engine stopped serving: {}", error));
                          runtime.stop();
                        });
  runtime.run();
}

// The shortcut as the menu draws it beside the item's text; empty when it draws none.
std::string shown_shortcut(const QAction& action) {
  if (!action.isShortcutVisibleInContextMenu()) return {};
  return action.shortcut().toString(QKeySequence::NativeText).toStdString();
}

void answer(tray::QtTray& tray, const std::string& command) {
  if (command == "geometry") {
    const QRect r = tray.icon()->geometry();
    say(text::fill("geometry {} {} {} {}", r.x(), r.y(), r.width(), r.height()));
  } else if (command == "menu") {
    for (QAction* action : tray.menu()->actions()) {
      if (action->isSeparator()) continue;
      say(text::fill("item {}|{}|{}|{}|{}", action->objectName().toStdString(), action->text().toStdString(),
                     shown_shortcut(*action),
                     action->isEnabled() ? "enabled" : "disabled", action->isChecked() ? "checked" : "unchecked"));
    }
    say("menu end");
  } else if (command.starts_with("trigger ")) {
    if (auto* action = tray.menu()->findChild<QAction*>(QString::fromStdString(command.substr(8)))) action->trigger();
  }
}

}  // namespace

int main(int argc, char** argv) {
  child_process::ignore_sigpipe();
  const char* fifo = std::getenv("ORVALUNE_TRAY_HOST_COMMANDS");
  if (!fifo) {
    std::fprintf(stderr, "tray-test-host: ORVALUNE_TRAY_HOST_COMMANDS names no command fifo\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  for (int waited = 0; !QSystemTrayIcon::isSystemTrayAvailable(); ++waited) {
    if (waited == 3000) {
      say("no tray");
      return 3;
    }
    QThread::msleep(10);
  }

  const auto config = engine::EngineConfig::from_env();
  auto started = std::make_shared<engine::Engine>(engine::Engine::start(config));
  auto shared = started->shared;
  threads::spawn_or_end("engine-server", "app", "the engine's server thread", [started] { serve(std::move(*started)); });

  auto problem = std::make_shared<Guarded<std::optional<std::string>>>();
  auto last_levels = std::make_shared<Guarded<meter::Levels>>();
  tray::Autostart autostart("com.orvalune.desktop", std::filesystem::read_symlink("/proc/self/exe"));
  const auto at_login = autostart.is_on();

  auto art = tray::TrayArt::load();
  const tray::Image full = art ? art->plain(tray::Dot::off) : tray::Image{};
  std::unique_ptr<tray::TrayMenuHandler> handler;
  auto tray = tray::QtTray::create(tray::tray_menu(title_line, at_login && *at_login), full, title_line,
                                   [&handler](const std::string& id) { handler->choose(id); });
  handler = std::make_unique<tray::TrayMenuHandler>(
      shared, autostart, *tray,
      tray::MenuActions{[] { QCoreApplication::exit(0); }, [] { say("show-status"); },
                        [](const std::string& url) { say("open " + url); }});

  threads::spawn_or_end("tray-animation", "app", "the tray animation thread",
                        [shared, last_levels, tray] { tray::run_tray_animation(shared, last_levels, title_line, tray); });
  threads::spawn_or_end("status-lines", "app", "the status-line thread",
                        [shared, problem, tray] { tray::run_status_lines(shared, problem, tray); });

  const int commands = ::open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (commands < 0) return 4;
  std::string pending;
  QSocketNotifier notifier(commands, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char buffer[512];
    for (ssize_t n; (n = ::read(commands, buffer, sizeof buffer)) > 0;) pending.append(buffer, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      answer(*tray, command);
    }
  });
  say("ready");
  const int code = app.exec();
  // The engine has no orderly stop: its threads run until the process is gone.
  std::fflush(stdout);
  std::_Exit(code);
}
