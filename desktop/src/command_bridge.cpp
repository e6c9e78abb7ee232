#include "command_bridge.hpp"

#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "app_config.hpp"
#include "command_dispatch.hpp"
#include "ui_pages.hpp"
#include "url_opener.hpp"

namespace orvalune_app {
namespace {

// Every navigation, of the page or of a frame in it, must stay within the app's own pages: any
// page shown here would reach the commands through the channel.
class AppPage final : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return is_app_address(url); }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace

QString CommandBridge::invoke(const QString& command, const QString& arguments) {
  if (!commands_) {
    auto state = managed_state();
    if (!state) return QStringLiteral(R"({"error":"The app is starting"})");
    commands_.emplace(std::move(state), [](const std::string& address) { (void)open_url(address); });
  }
  return QString::fromStdString(bridge_reply(*commands_, command.toStdString(), arguments.toStdString()));
}

QString CommandBridge::version() const { return QString::fromUtf8(config::version.data(), config::version.size()); }

QWebEnginePage* make_app_page(QWebEngineProfile& profile, QObject* parent) {
  auto* page = new AppPage(&profile, parent);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("orvalune"), new CommandBridge(channel));
  page->setWebChannel(channel);
  return page;
}

}  // namespace orvalune_app
