// xembed_notice: the embedding side of the XEmbed protocol, which X11 plug-in editors of both
// formats expect from the window they are placed in. Once an editor has made its window inside
// one of the shell's plug-in windows, `send_embedded_notice` tells each child window of that
// window that it is embedded; editors that wait for the notice before they map and draw then show.
//
// Threads: the UI thread, on the shell's own display connection (Qt's). X errors (a window that is
// gone) are answers, never fatal.
#pragma once

#include <cstddef>
#include <cstdint>

struct xcb_connection_t;

namespace orvalune_app {

// Sends XEMBED_EMBEDDED_NOTIFY to every child window of `embedder` and waits until the server has
// taken them; the number of windows told (0 when the window is gone).
std::size_t send_embedded_notice(xcb_connection_t* connection, std::uint32_t embedder);

}  // namespace orvalune_app
