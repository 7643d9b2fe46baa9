// telhub-bike: the simulated bike for the demo and for tests that run the
// service as a program. Owns <root>/dev/ttyHSL1 and ttyHSL2 and answers
// control lines on <root>/sim/bike.sock until SIGINT or SIGTERM. The ride
// starts at once unless --still is given (`node 1 ride on|off` later).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "bike/bike.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("TELHUB_ROOT");
  bool ride = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--still") == 0) {
      ride = false;
    } else {
      std::fprintf(stderr, "usage: telhub-bike [--root DIR] [--still]   (default root: $TELHUB_ROOT)\n");
      return 2;
    }
  }
  if (root == nullptr || *root == '\0' || !std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "telhub-bike: TELHUB_ROOT is not an existing directory\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Every thread the bike starts inherits the mask; the main thread waits.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    telhub::sim::bike::Bike bike(root, true, ride);
    std::printf("telhub-bike: ttyHSL1 and ttyHSL2 under %s/dev, control %s/sim/bike.sock\n", root, root);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-bike: %s\n", e.what());
    return 1;
  }
  return 0;
}
