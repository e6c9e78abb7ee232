#include "device/jack_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace native_engine::jack_socket {
namespace {

std::optional<struct stat> socket_status(const std::string& name) {
  const std::string socket = "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return info;
}

}  // namespace

std::string server_name() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return server && *server ? server : "default";
}

bool server_present() { return socket_status(server_name()).has_value(); }

std::optional<ServerRun> server_run(const std::string& name) {
  const auto info = socket_status(name);
  if (!info) return std::nullopt;
  return ServerRun{static_cast<std::uint64_t>(info->st_dev), static_cast<std::uint64_t>(info->st_ino),
                   static_cast<std::int64_t>(info->st_ctim.tv_sec) * 1'000'000'000 + info->st_ctim.tv_nsec};
}

}  // namespace native_engine::jack_socket
