/*
 * Parses an address strictly, so a malformed one is refused instead of repaired, before passing it
 * to the desktop.
 */
#include "url_opener.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace orvalune_app {

bool open_url(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace orvalune_app
