// A stand-in service for testing the launcher's restart policy. Each start
// appends "run <path>" to runs.log in the working directory (the device root)
// and ends with the next status listed in exit_codes, one per line; the last
// one repeats. "hang" keeps the process up until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" void call_iotmain(const char* libpath) {
  int runs = 0;
  {
    std::ifstream in("runs.log");
    for (std::string line; std::getline(in, line);) ++runs;
  }
  std::ofstream("runs.log", std::ios::app) << "run " << libpath << "\n";

  std::vector<std::string> codes;
  std::ifstream in("exit_codes");
  for (std::string line; std::getline(in, line);) codes.push_back(line);
  const std::string code = codes.empty() ? "0" : codes[std::min<size_t>(runs, codes.size() - 1)];
  if (code == "hang") {
    for (;;) ::pause();
  }
  std::exit(std::atoi(code.c_str()));
}
