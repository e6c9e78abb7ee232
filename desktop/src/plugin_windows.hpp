// plugin_windows: the windows that hold plug-in editors. A page's `openPluginWindow` reaches the
// window opener installed in the engine, which posts the request to the UI thread; there a plain
// native window labelled "plugin-{n}" receives the editor (`PluginControl::embed_view` with its
// X11 window id) and takes its size. A plug-in shows at most one editor, so only the window that
// holds it now releases it when closed; an older window of the same plug-in closes empty. A
// window keeps no plug-in alive: once its plug-in has left the project (and the plug-in's teardown
// closed the editor) the window is closed and deleted, whether it was shown or hidden.
// The shell also lends editors the UI thread's event loop (`plugins::EditorLoop`): Qt socket
// notifiers and timers for their descriptors and timers, resizes of their windows, and XEmbed's
// embedded notice, on the shell's own display connection.
//
// Threads: the opener from any thread (it only posts); the rest on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app_state.hpp"

namespace native_engine::plugins {
class PluginControl;
}

namespace orvalune_app {

namespace open_plugin_window_detail {
// The number of the next plug-in window, from 1, never reused.
inline std::atomic<std::uint32_t> NEXT{1};
}  // namespace open_plugin_window_detail

// Installs the editors' event loop, and puts the shell's opener into the engine's slot; nothing
// without an engine, and no opener when the slot's lock is broken. UI thread, once, at set-up.
void install_window_opener(AppState& state);

// UI thread: makes the window and embeds the editor. "This plugin shows no window" when the
// plug-in has no editor (the window is gone again); an error when the program does not run on X11
// (the window stays, empty).
std::expected<void, std::string> open_plugin_window(std::shared_ptr<native_engine::plugins::PluginControl> control,
                                                    const std::string& title);

}  // namespace orvalune_app
