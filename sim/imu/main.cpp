// telhub-imu: the inertial sensor's stand-in for the demo. Lays out the
// sensor's sysfs files under $TELHUB_ROOT, writes the running script's
// values in real time and takes commands on $TELHUB_ROOT/sim/imu.sock until
// SIGINT or SIGTERM. Optional arguments: the starting script, then the
// accelerometer's and gyroscope's device numbers.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "imu/imu_peer.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-imu: TELHUB_ROOT is not set\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    const auto motion = telhub::sim::motion_named(argc > 1 ? argv[1] : "still");
    if (!motion) {
      std::fprintf(stderr, "telhub-imu: scripts are still, walk, fall, shake\n");
      return 2;
    }
    const int accel = argc > 2 ? std::stoi(argv[2]) : 1;
    const int gyro = argc > 3 ? std::stoi(argv[3]) : 3;
    telhub::sim::ImuPeer peer(root, true, accel, gyro);
    peer.set_motion(*motion);
    peer.run(true);
    std::printf("telhub-imu: %s/sys/devices/virtual/input/input%d and input%d, %s/sim/imu.sock\n", root, accel, gyro,
                root);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-imu: %s\n", e.what());
    return 1;
  }
  return 0;
}
