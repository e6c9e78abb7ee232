/*
 * Derives a server's socket path, checks what lies there with stat, then probes it with a connect.
 * Both questions about a server take these same steps and part only at the verdict: left_behind
 * wants a socket that refuses, server_run one that does not. Nothing is cached, so each call looks
 * afresh.
 */
#include "device/jack_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <string>

namespace native_engine::jack_socket {
namespace {

// With the name "default" and real user id 1000 this gives "/dev/shm/jack_default_1000_0".
std::string socket_path(const std::string& name) {
  return "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
}

std::optional<struct stat> socket_status(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return info;
}

// False only when nothing listens on the socket: a server that was killed leaves its socket
// behind. A connect that would wait (a full backlog) means a server is there. Never blocks.
bool someone_listens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating null. Here, as when no probe socket can be made, doubt
  // counts as listening.
  if (path.size() >= sizeof(address.sun_path)) return true;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  // errno is read before close, which could overwrite it. ENOENT covers a socket removed since the
  // stat.
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

}  // namespace

std::string server_name() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return server && *server ? server : "default";
}

bool left_behind(const std::string& name) {
  const std::string path = socket_path(name);
  return socket_status(path).has_value() && !someone_listens(path);
}

std::optional<ServerRun> server_run(const std::string& name) {
  const std::string path = socket_path(name);
  const auto info = socket_status(path);
  if (!info || !someone_listens(path)) return std::nullopt;
  return ServerRun{static_cast<std::uint64_t>(info->st_dev), static_cast<std::uint64_t>(info->st_ino),
                   static_cast<std::int64_t>(info->st_ctim.tv_sec) * 1'000'000'000 + info->st_ctim.tv_nsec};
}

}  // namespace native_engine::jack_socket
