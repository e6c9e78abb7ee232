// command_bridge: the status window's page and its way to the commands. The page's web channel
// holds one object, "orvalune", whose slots run the commands on the UI thread, one call at a time;
// the page's shim (ui/bridge.js) makes window.orvalune of it. The channel is given only to the
// app's own pages: the status window's page refuses to leave orvalune://app and opens no windows.
//
// Threads: the UI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "commands.hpp"

class QWebEnginePage;
class QWebEngineProfile;

namespace orvalune_app {

class CommandBridge final : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;

public Q_SLOTS:
  // One command by name with its arguments as a JSON text; the reply {"answer":...} or
  // {"error":"..."}. The program's state is looked up at the first call.
  QString invoke(const QString& command, const QString& arguments);
  // The program's version ("0.7.8").
  QString version() const;

private:
  std::optional<Commands> commands_;
};

// The status window's page, owned by `parent`: the bridge in its main world, navigation only
// within the app's own pages.
QWebEnginePage* make_app_page(QWebEngineProfile& profile, QObject* parent);

}  // namespace orvalune_app
