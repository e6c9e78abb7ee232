#include "plugins/x11_embed.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace native_engine::plugins {

namespace {

// XEmbed's message numbers and the protocol version this embedder speaks.
constexpr std::uint32_t xembed_embedded_notify = 0;
constexpr std::uint32_t xembed_version = 0;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(connection, cookie, nullptr),
                                                                        &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::size_t notify_embedded(void* parent) {
  const auto embedder = static_cast<xcb_window_t>(reinterpret_cast<std::uintptr_t>(parent));
  if (embedder == XCB_WINDOW_NONE || std::getenv("DISPLAY") == nullptr) return 0;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) return 0;

  auto* c = connection.get();
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, embedder), nullptr), &std::free);  // none: the window is gone
  if (!tree) return 0;
  const xcb_atom_t xembed = atom(c, "_XEMBED");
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
    // No event mask: the message goes to the client that made the window, the editor.
    xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notice));
  }
  // A round trip: the server has taken every notice before the editor's handlers are run.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return static_cast<std::size_t>(count);
}

}  // namespace native_engine::plugins
