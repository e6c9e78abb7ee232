// display_platform: which Qt platform the program runs on, chosen before the application is
// built. Plug-in editors embed only in X11 windows, so an unset QT_QPA_PLATFORM becomes "xcb"
// when an X display answers; with no display at all (a server, a container) the program runs
// Qt's "offscreen" platform, serving pages with no tray and no windows, and says so once.
//
// Threads: the UI thread, before the application exists (it sets the process environment).
#pragma once

namespace orvalune_app {

enum class Surface { windows, none };

// Sets QT_QPA_PLATFORM when it is unset. A platform the user set is kept as it is.
void choose_display_platform();

// After the application is built: whether it can show windows and a tray. Logs the one line when
// it cannot.
Surface surface_of_application();

}  // namespace orvalune_app
