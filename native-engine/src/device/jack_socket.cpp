#include "device/jack_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace native_engine::jack_socket {

bool server_present() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string socket = "/dev/shm/jack_" + std::string(server && *server ? server : "default") + "_" +
                             std::to_string(::getuid()) + "_0";
  struct stat info {};
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace native_engine::jack_socket
