// Telling a running JACK server by its socket: a server that was killed leaves its socket file
// behind, and nothing answers on it; a restarted server makes the socket anew.
#include "device/jack_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace native_engine;

namespace {

// A unix socket at the path a server named `name` would listen on, listening or not.
class ServerSocket {
public:
  ServerSocket(const std::string& name, bool listening)
      : path_("/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0") {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path_;
    if (listening) EXPECT_EQ(::listen(fd_, 4), 0);
    else {
      ::close(fd_);  // the file stays, as a killed server's does
      fd_ = -1;
    }
  }
  ~ServerSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

private:
  std::string path_;
  int fd_ = -1;
};

std::string unique_name(const char* what) { return std::string("orvalune-socket-test-") + what + "-" + std::to_string(::getpid()); }

}  // namespace

TEST(JackSocket, ARunIsTheSocketSomeoneAnswersOn) {
  const auto name = unique_name("run");
  EXPECT_EQ(jack_socket::server_run(name), std::nullopt) << "no socket at all";
  std::optional<jack_socket::ServerRun> first;
  {
    ServerSocket server(name, /*listening=*/true);
    first = jack_socket::server_run(name);
    ASSERT_TRUE(first);
    EXPECT_EQ(jack_socket::server_run(name), first) << "the same run, looked at again";
  }
  {
    ServerSocket left_behind(name, /*listening=*/false);
    EXPECT_EQ(jack_socket::server_run(name), std::nullopt) << "a socket nothing answers on";
  }
  ServerSocket restarted(name, /*listening=*/true);
  const auto second = jack_socket::server_run(name);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST(JackSocket, LeftBehindIsASocketNobodyAnswersOn) {
  const auto name = unique_name("left");
  EXPECT_FALSE(jack_socket::left_behind(name)) << "no socket at all";
  {
    ServerSocket server(name, /*listening=*/true);
    EXPECT_FALSE(jack_socket::left_behind(name)) << "a server answers";
  }
  ServerSocket killed(name, /*listening=*/false);
  EXPECT_TRUE(jack_socket::left_behind(name)) << "a killed server's socket";
}
