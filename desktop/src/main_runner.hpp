// main_runner: the shell's carrier of plug-in calls to the UI thread. `install_main_runner` hands
// the plug-in hosting one runner for the life of the process; the runner posts each job into the
// UI thread's event loop and returns at once, or runs it inside the call when called on the UI
// thread itself (an `on_main` call made there must not wait for itself).
//
// Threads: `install_main_runner` on the UI thread, once, before the engine starts; the runner from
// any thread. Once the event loop has ended (the program quits) a job is destroyed unrun with one
// line "[app] could not reach the main thread: {}" on standard error, which wakes a caller that
// waits for it with no answer.
#pragma once

#include "plugins/main_thread.hpp"

class QCoreApplication;

namespace orvalune_app {

// Installs the runner over the application's UI thread (the calling thread). The plug-in hosting
// keeps the first runner ever installed; a later call changes nothing.
void install_main_runner(QCoreApplication& app);

// What the runner does with a job, for the shell's own tasks (the plug-in window opener): posted
// to the UI thread, run inside the call on the UI thread, dropped with the line once the loop has
// ended or before any runner was installed.
void run_on_ui_thread(native_engine::plugins::Job job);

}  // namespace orvalune_app
