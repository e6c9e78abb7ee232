// orvalune-app: the program entry. Started as "--scan-bundle" {format} {path} it is the plug-in
// scan child: it answers for that bundle and ends before anything else is built. Otherwise it is
// the desktop program: a Qt application with one instance per session, the main-thread runner
// for plug-in calls, the engine and its server thread, the hidden status window, the tray and the
// plug-in window opener. Without a display it still serves pages, on Qt's offscreen platform with
// no tray and no windows.
#include <QApplication>
#include <QCoreApplication>
#include <QLocalServer>
#include <QString>
#include <QWidget>

#include <sys/resource.h>

#include <memory>

#include "app_config.hpp"
#include "app_state.hpp"
#include "base/child_process.hpp"
#include "base/log.hpp"
#include "display_platform.hpp"
#include "main_runner.hpp"
#include "orderly_end.hpp"
#include "plugin_windows.hpp"
#include "plugins/isolated/scan_child.hpp"
#include "shell_tray.hpp"
#include "single_instance.hpp"
#include "start_engine.hpp"
#include "ui_pages.hpp"
#include "windows.hpp"

namespace {

// Every page, plug-in scan and job holds files; the soft limit a desktop session hands down is
// often 1024, far below what the system allows. A refusal leaves the limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalune_app;
  native_engine::child_process::ignore_sigpipe();
  native_engine::plugins::isolated::run_scan_child_if_asked(argc, argv);
  raise_open_file_limit();
  end_on_signals();

  choose_display_platform();
  register_ui_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("orvalune-app");
  QApplication::setApplicationVersion(QString::fromUtf8(config::version.data()));
  QApplication::setQuitOnLastWindowClosed(false);

  const auto instance = claim_instance([] { show_window(); });
  if (instance.claim == Claim::handed_over) end_process(0);
  const Surface surface = surface_of_application();
  hide_windows_on_close(app);
  if (surface == Surface::windows && status_window_can_run(app)) make_status_window();

  // Set-up: the runner is in place before the engine starts, so every plug-in call finds it.
  install_main_runner(app);
  const auto state = start_engine();
  manage_state(state);
  if (surface == Surface::windows) {
    install_window_opener(*state);
    if (QWidget* status = find_window(config::main_label))
      status->setWindowTitle(QString::fromStdString(config::title_line()));
    if (auto tray = start_tray(state, config::title_line()); !tray) {
      native_engine::log::failure("app", "the Orvalune app: " + tray.error());
      end_process(1);
    }
  }
  end_process(QApplication::exec());
}
