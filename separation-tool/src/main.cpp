// orvalune-ml: the stem-separation tool that the engine starts for a separation job.
#include <signal.h>

#include <cstdio>

int main() {
  // A reader that goes away must not end the tool in the middle of writing a stem.
  ::signal(SIGPIPE, SIG_IGN);
  std::fputs("orvalune-ml needs a job on its standard input\n", stderr);
  return 1;
}
