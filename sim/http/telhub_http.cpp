// telhub-http: the box's download server for the demo. Serves a folder
// (--dir, default $TELHUB_ROOT/sim/www) on a loopback TCP port (--port,
// default a free one), prints "port N", logs every request's raw bytes to
// $TELHUB_ROOT/sim/http-requests.log and takes knobs on
// $TELHUB_ROOT/sim/http.sock until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/control_socket.hpp"
#include "http_peer.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-http: TELHUB_ROOT is not set\n");
    return 2;
  }
  uint16_t port = 0;
  std::string dir = std::string(root) + "/sim/www";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port") port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (arg == "--dir") dir = argv[i + 1];
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  telhub::sim::HttpPeer peer(dir, port, std::string(root) + "/sim/http-requests.log");
  telhub::sim::ControlServer control(std::string(root) + "/sim/http.sock",
                                     [&peer](std::string_view line) { return peer.command(line); });
  std::printf("port %u\n", peer.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
