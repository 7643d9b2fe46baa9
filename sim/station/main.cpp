// telhub-station: the production line's test station for the demo. Takes
// $TELHUB_ROOT/dev/ttyHSL3, waits for the box, starts test mode, runs the
// standard dialogue (or the commands given as arguments) and prints it:
//   telhub-station [command...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "station/station.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "telhub-station: TELHUB_ROOT is not set\n");
    return 2;
  }
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) commands.emplace_back(argv[i]);
  if (commands.empty()) commands = telhub::sim::standard_dialogue();
  try {
    telhub::sim::TestStation station(root);
    std::printf("station: on %s/dev/ttyHSL3, sending \"teststart\" until the box answers\n", root);
    std::fflush(stdout);
    while (!station.start_test(std::chrono::seconds(2))) {
    }
    std::printf("station> teststart\nbox> teststart=OK\n");
    for (const std::string& command : commands) {
      const auto answer = station.ask(command);
      std::string shown = answer.value_or("(no reply)");
      for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, " | ");
      std::printf("station> AT+%s\nbox> %s\n", command.c_str(), shown.c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telhub-station: %s\n", e.what());
    return 1;
  }
  return 0;
}
