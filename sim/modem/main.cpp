// telhub-modem-peer: the simulated modem for the demo. Links
// $TELHUB_ROOT/dev/smd7, writes $TELHUB_ROOT/sim/modem.ini and takes commands
// on $TELHUB_ROOT/sim/modem.sock until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "modem/modem_peer.hpp"

int main() {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-modem-peer: TELHUB_ROOT is not set\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    telhub::sim::ModemPeer peer(root, true);
    std::printf("telhub-modem-peer: %s/dev/smd7, %s/sim/modem.ini, %s/sim/modem.sock\n", root, root, root);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-modem-peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
