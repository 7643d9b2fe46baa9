// telhub-gnss: the GNSS receiver's stand-in for the demo. Replays a track
// (a name from sim/tracks/ or a path; "ride" by default) into
// $TELHUB_ROOT/sim/gnss.nmea and takes commands on $TELHUB_ROOT/sim/gnss.sock
// until SIGINT or SIGTERM:
//   telhub-gnss [track] [cycles-per-second]
// or sends one command to a running one and prints its answer:
//   telhub-gnss ctl <command...>        (see sim/gnss/README.md)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gnss/gnss_peer.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-gnss: TELHUB_ROOT is not set\n");
    return 2;
  }
  if (argc > 2 && std::string(argv[1]) == "ctl") {
    std::string command;
    for (int i = 2; i < argc; ++i) command += (i > 2 ? " " : "") + std::string(argv[i]);
    const auto answer = telhub::sim::control_request(std::string(root) + "/sim/gnss.sock", command);
    if (!answer) {
      std::fprintf(stderr, "telhub-gnss: no answer from %s/sim/gnss.sock\n", root);
      return 1;
    }
    std::printf("%s\n", answer->c_str());
    return answer->rfind("error", 0) == 0 ? 1 : 0;
  }
  const std::string track = argc > 1 ? argv[1] : "ride";
  const std::string rate = argc > 2 ? argv[2] : "1";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    telhub::sim::GnssPeer peer(root, true);
    const std::string answer = peer.control("track " + track + " " + rate);
    if (answer != "ok") {
      std::fprintf(stderr, "telhub-gnss: %s\n", answer.c_str());
      return 2;
    }
    std::printf("telhub-gnss: %s into %s/sim/gnss.nmea, %s/sim/gnss.sock\n", track.c_str(), root, root);
    std::fflush(stdout);
    sigdelset(&set, SIGPIPE);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-gnss: %s\n", e.what());
    return 1;
  }
  return 0;
}
