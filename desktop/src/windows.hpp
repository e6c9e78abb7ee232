// windows: the program's top-level windows, found by label. The status window "main" is a web
// view made hidden at start; `show_window` brings it up for a second launch and the tray. A close
// request of any window hides that window instead, so no window is ever destroyed by the user
// and the program runs on with none visible.
//
// Threads: the UI thread only.
#pragma once

#include <functional>
#include <string_view>

class QApplication;
class QWidget;

namespace orvalune_app {

// The top-level window with that label, or null.
QWidget* find_window(std::string_view label);

// Whether the status window's web view can run in this process. Run by root, its sandbox refuses
// to start and takes the whole process with it, unless the sandbox was switched off
// (QTWEBENGINE_DISABLE_SANDBOX, "--no-sandbox"), which the program never does itself: then there
// is no status window, the engine and the tray run on, and one line says why.
bool status_window_can_run(const QApplication& app);

// Makes the status window: label "main", its title, size and minimum, centred, hidden, its page
// loading. Its native window exists from the start.
QWidget* make_status_window();

// Shows the status window and gives it the keyboard focus; nothing when it does not exist.
void show_window();

// Runs `listener` on each close request of the window, before the window is hidden.
void on_close_request(QWidget& window, std::function<void()> listener);

// Turns every window's close request into hiding it.
void hide_windows_on_close(QApplication& app);

}  // namespace orvalune_app
