// telhub-ntp: the box's time server for the demo. Listens on a loopback UDP
// port (--port, default a free one), prints "port N", and takes knobs on
// $TELHUB_ROOT/sim/ntp.sock until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/control_socket.hpp"
#include "ntp_peer.hpp"

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
  }
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-ntp: TELHUB_ROOT is not set\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  telhub::sim::NtpPeer peer(port);
  telhub::sim::ControlServer control(std::string(root) + "/sim/ntp.sock",
                                     [&peer](std::string_view line) { return peer.command(line); });
  std::printf("port %u\n", peer.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
