// x11_embed: the embedding side of the XEmbed protocol, which X11 editors of both formats expect
// from the window they are placed in. Once an editor has made its window inside the host's,
// `notify_embedded` tells each child window of the host's window that it is embedded; editors that
// wait for the notice before they map and draw themselves then show.
//
// Threads: the main thread, where editors are attached. It opens a connection of its own to the
// display named by DISPLAY for the call (none when there is no display) and blocks until the X
// server has taken the notices. X errors (a window that is gone) are answers, never fatal.
#pragma once

#include <cstddef>

namespace native_engine::plugins {

// Sends XEMBED_EMBEDDED_NOTIFY to every child window of `parent` (an X11 window id as a handle);
// the number of windows told.
std::size_t notify_embedded(void* parent);

}  // namespace native_engine::plugins
