// ui_pages: how the status window's page reaches its web view. Files of the front-end folder
// beside the program are served under the app's own scheme (orvalune://app/...), and every HTML
// page carries the window's content security policy, so the page runs only its own scripts.
//
// Threads: the UI thread. `register_ui_scheme` before the application is built.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <filesystem>
#include <optional>

class QWebEngineProfile;

namespace orvalune_app {

void register_ui_scheme();

// Serves the front-end folder to the profile's pages. Without the folder every request fails as
// not found.
void serve_ui_pages(QWebEngineProfile& profile);

// orvalune://app/{page}
QUrl ui_page_url(const char* page);

// The page with the window's policy placed first in its <head> (or before it all when it has
// none), ahead of any script of the page.
QByteArray with_content_policy(QByteArray html);

// The file of the folder `root` that an orvalune://app/ address names; none for another scheme or
// host, a missing file, and anything that leaves the folder (by "..", or by a link).
std::optional<std::filesystem::path> ui_file(const std::filesystem::path& root, const QUrl& url);

// The front-end folder beside the program, or none when the program's folder is unknown.
std::optional<std::filesystem::path> ui_folder();

}  // namespace orvalune_app
