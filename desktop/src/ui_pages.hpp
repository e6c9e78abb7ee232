// ui_pages: how the status window's page reaches its web view. The page files stored in the
// program (ui_files) are served under the app's own scheme (orvalune://app/...), and every HTML
// page carries the window's content security policy first in its head, so the page runs only its
// own scripts whatever it says itself, followed by the bridge's two scripts (Qt's qwebchannel.js,
// served from Qt's resources, and the shim bridge.js), so that window.orvalune is there before
// the page's own scripts run.
//
// Threads: the UI thread. `register_ui_scheme` before the application is built.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <optional>
#include <string>

class QWebEngineProfile;

namespace orvalune_app {

void register_ui_scheme();

// Serves the stored page files to the profile's pages; any other address fails as not found.
void serve_ui_pages(QWebEngineProfile& profile);

// orvalune://app/{page}
QUrl ui_page_url(const char* page);
// True for the addresses of the app's own pages (orvalune://app/...), the only ones the status
// window may show.
bool is_app_address(const QUrl& url);

// The page with the window's policy placed first in its <head> (or before it all when it has
// none), ahead of any script of the page.
QByteArray with_content_policy(QByteArray html);
// The page with the bridge's scripts placed first in its <head> (or before it all).
QByteArray with_bridge_scripts(QByteArray html);

// What the web view gets for an address: its content type and body; none for another scheme or
// host, or a path that holds no stored file (nor Qt's qwebchannel.js).
struct ServedFile {
  QByteArray type;
  QByteArray body;
};
std::optional<ServedFile> served_file(const QUrl& url);

}  // namespace orvalune_app
