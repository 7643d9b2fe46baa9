// telhub-power-peer: the power daemon's stand-in for the demo. Keeps
// $TELHUB_ROOT/tmp/wakemsgid_fifo and the USB fixture nodes and takes
// commands on $TELHUB_ROOT/sim/power.sock until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "power/power_peer.hpp"

int main() {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-power-peer: TELHUB_ROOT is not set\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    telhub::sim::PowerPeer peer(root, true);
    std::printf("telhub-power-peer: %s/tmp/wakemsgid_fifo, %s/sim/power.sock\n", root, root);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-power-peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
