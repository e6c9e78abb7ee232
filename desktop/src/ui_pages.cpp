/*
 * Answers the web view's requests for the app's own scheme from memory. The handler passes each
 * address to `served_file`, which refuses foreign ones, picks Qt's channel script or a stored
 * file, and adds the policy and bridge scripts to HTML. The scheme and host names are shared by
 * the registration, the handler, the address test and the page addresses, so these stay in step.
 */
#include "ui_pages.hpp"

#include <QBuffer>
#include <QFile>
#include <QString>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include "app_config.hpp"
#include "ui_files.hpp"

namespace orvalune_app {
namespace {

constexpr const char* scheme_name = "orvalune";
constexpr const char* host_name = "app";

// Qt's own client of the web channel, kept in the WebChannel library's resources.
constexpr const char* channel_script_path = "/qwebchannel.js";
constexpr const char* channel_script_resource = ":/qtwebchannel/qwebchannel.js";
// Order matters, since the scripts run as listed. The relative names resolve to this same scheme
// and host for a page at the root, so they come back through `served_file`.
constexpr const char* bridge_scripts = "<script src=\"qwebchannel.js\"></script><script src=\"bridge.js\"></script>";

// `part` placed right after the opening <head ...>, or before everything when there is none.
QByteArray first_in_head(QByteArray html, const QByteArray& part) {
  const qsizetype head = html.indexOf("<head");
  // Searching for the closing bracket allows attributes in the tag. A tag that never closes is
  // treated like a missing head.
  const qsizetype head_end = head < 0 ? -1 : html.indexOf('>', head);
  if (head_end < 0) return part + html;
  return html.insert(head_end + 1, part);
}

std::optional<ServedFile> channel_script() {
  QFile file(channel_script_resource);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return ServedFile{"text/javascript; charset=utf-8", file.readAll()};
}

class UiPages final : public QWebEngineUrlSchemeHandler {
public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto file = served_file(job->requestUrl());
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The buffer must outlive this call because the reply is read later; as the job's child it is
    // deleted with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(file->body);
    job->reply(file->type, buffer);
  }
};

}  // namespace

// A policy in a meta element does not cover scripts that stand before it, hence the place at the
// front.
QByteArray with_content_policy(QByteArray html) {
  const QByteArray meta = QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                          QByteArray(config::content_security_policy.data(),
                                     static_cast<qsizetype>(config::content_security_policy.size())) +
                          "\">";
  return first_in_head(std::move(html), meta);
}

QByteArray with_bridge_scripts(QByteArray html) { return first_in_head(std::move(html), bridge_scripts); }

std::optional<ServedFile> served_file(const QUrl& url) {
  if (!is_app_address(url)) return std::nullopt;
  // Tested before the stored files, so Qt's script wins over a stored file of the same path.
  if (url.path() == channel_script_path) return channel_script();
  // `path()` leaves out query and fragment: "/index.html?x=1" still finds "/index.html".
  auto file = desktop::ui_file(url.path().toStdString());
  if (!file) return std::nullopt;
  ServedFile served{QByteArray(file->type.data(), static_cast<qsizetype>(file->type.size())),
                    QByteArray::fromStdString(file->body)};
  // Both insertions go to the same spot, so the later one ends up first: head tag, policy, bridge
  // scripts, then the page's own content.
  if (served.type.startsWith("text/html"))
    served.body = with_content_policy(with_bridge_scripts(std::move(served.body)));
  return served;
}

void register_ui_scheme() {
  QWebEngineUrlScheme scheme(scheme_name);
  // Addresses of this scheme have a host but no port or user part.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure lets pages count as a secure context; Local keeps network pages from reaching these
  // addresses.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void serve_ui_pages(QWebEngineProfile& profile) {
  // Installing does not hand over ownership, so the profile is made the handler's parent.
  profile.installUrlSchemeHandler(scheme_name, new UiPages(&profile));
}

bool is_app_address(const QUrl& url) { return url.scheme() == scheme_name && url.host() == host_name; }

QUrl ui_page_url(const char* page) { return QUrl(QString("%1://%2/%3").arg(scheme_name, host_name, page)); }

}  // namespace orvalune_app
