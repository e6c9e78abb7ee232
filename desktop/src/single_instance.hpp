// single_instance: one desktop program per user session. The first instance listens on a local
// socket in a folder only this user can enter ($XDG_RUNTIME_DIR, else a private folder of its own
// under the temporary folder); a later launch connects, which makes the first instance show its
// status window, and then ends. A lock file beside the socket serialises launches that start
// together, so exactly one of them becomes the first.
//
// Threads: the UI thread. `claim_instance` blocks only while another launch holds the lock.
#pragma once

#include <functional>
#include <memory>

class QLocalServer;

namespace orvalune_app {

enum class Claim {
  first,        // this process is the instance; keep `server`
  handed_over,  // another instance runs and was told to show itself: end this process
  unguarded,    // no private folder or socket: runs on without a guard (logged)
};

struct Claimed {
  Claim claim = Claim::unguarded;
  std::unique_ptr<QLocalServer> server;
};

// Makes this process the instance, or hands the launch to the one that runs. `on_launch` runs on
// the UI thread for every later launch; their arguments are not looked at.
Claimed claim_instance(std::function<void()> on_launch);

}  // namespace orvalune_app
