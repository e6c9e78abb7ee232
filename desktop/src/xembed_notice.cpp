#include "xembed_notice.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvalune_app {

namespace {

// XEmbed's message numbers and the protocol version this embedder speaks.
constexpr std::uint32_t xembed_embedded_notify = 0;
constexpr std::uint32_t xembed_version = 0;

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// A reply, with its error (if any) freed here: on a shared connection an error left unasked
// would reach the event queue of the connection's owner.
template <class Reply>
Owned<Reply> taken(Reply* reply, xcb_generic_error_t* error) {
  std::free(error);
  return Owned<Reply>(reply, &std::free);
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_generic_error_t* error = nullptr;
  const auto reply = taken(xcb_intern_atom_reply(connection, cookie, &error), error);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::size_t send_embedded_notice(xcb_connection_t* connection, std::uint32_t embedder) {
  if (connection == nullptr || embedder == XCB_WINDOW_NONE || xcb_connection_has_error(connection)) return 0;
  xcb_generic_error_t* error = nullptr;
  const auto tree = taken(xcb_query_tree_reply(connection, xcb_query_tree(connection, embedder), &error), error);
  if (!tree) return 0;  // the window is gone
  const xcb_atom_t xembed = atom(connection, "_XEMBED");
  if (xembed == XCB_ATOM_NONE) return 0;

  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    xcb_client_message_event_t notice{};
    notice.response_type = XCB_CLIENT_MESSAGE;
    notice.format = 32;
    notice.window = children[i];
    notice.type = xembed;
    notice.data.data32[0] = XCB_CURRENT_TIME;
    notice.data.data32[1] = xembed_embedded_notify;
    notice.data.data32[2] = 0;  // no detail
    notice.data.data32[3] = embedder;
    notice.data.data32[4] = xembed_version;
    // No event mask: the message goes to the client that made the window, the editor. Checked,
    // so that a child gone meanwhile answers here instead of in the owner's event queue.
    std::free(xcb_request_check(connection, xcb_send_event_checked(connection, 0, children[i], XCB_EVENT_MASK_NO_EVENT,
                                                                   reinterpret_cast<const char*>(&notice))));
  }
  // Each checked send was a round trip: the server has taken every notice before the editor's
  // handlers are run.
  return static_cast<std::size_t>(count);
}

}  // namespace orvalune_app
