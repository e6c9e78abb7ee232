#include "single_instance.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app_config.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace orvalune_app {
namespace {

namespace fs = std::filesystem;
namespace text = native_engine::text;

// Holds an exclusive lock on the file while it lives.
class LaunchLock {
public:
  explicit LaunchLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~LaunchLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

// True when an instance listens there; it learns of this launch by the connection itself.
bool hand_over(const QString& socket_path) {
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(2000)) return false;
  socket.write("show\n");
  socket.waitForBytesWritten(2000);
  socket.disconnectFromServer();
  return true;
}

Claimed unguarded(std::string_view why) {
  native_engine::log::failure("app", text::fill("no single-instance guard: {}", why));
  return {};
}

}  // namespace

Claimed claim_instance(std::function<void()> on_launch) {
  // The same folder on every launch of this user, so that a second launch finds the first.
  auto folder = native_engine::paths::private_temp_root();
  if (!folder) return unguarded(folder.error());
  const std::string id(config::app_id);
  LaunchLock lock(*folder / (id + ".lock"));
  if (!lock.held()) return unguarded("its lock file cannot be opened");

  const QString socket_path = QString::fromStdString((*folder / (id + ".instance")).string());
  if (hand_over(socket_path)) return {.claim = Claim::handed_over, .server = nullptr};

  // What is left there belongs to an instance that ended.
  QLocalServer::removeServer(socket_path);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socket_path)) return unguarded(server->errorString().toStdString());
  QLocalServer* listening = server.get();
  QObject::connect(listening, &QLocalServer::newConnection, listening, [listening, on_launch = std::move(on_launch)] {
    while (QLocalSocket* launch = listening->nextPendingConnection()) {
      launch->disconnectFromServer();
      launch->deleteLater();
      on_launch();
    }
  });
  return {.claim = Claim::first, .server = std::move(server)};
}

}  // namespace orvalune_app
