// Fuzz target: arbitrary bytes from a serial line. The bytes go through the
// bus-frame framer, each frame it yields through the frame check, the bytes
// as a whole through the check too, and the same bytes through the ECU
// port's line assembler. Whatever comes in, nothing reads or writes outside
// its buffer, and what comes out keeps the framer's and assembler's promises.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bikebus/bus_frame.hpp"
#include "common/zavo_common.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logs off; the frame check's console dumps go nowhere.
  mLogInit(0, 0);
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using telhub::bikebus::Framer;
  using telhub::bikebus::LineAssembler;

  Framer framer;
  for (size_t i = 0; i < size; ++i) {
    // A byte 0xFF after a 0x00 stands for a silence on the line.
    if (data[i] == 0xFF && i > 0 && data[i - 1] == 0x00) framer.drop();
    if (framer.push(data[i]) == Framer::Event::frame) {
      const auto frame = framer.frame();
      require(frame.size() >= telhub::bikebus::kFrameOverhead && frame.size() <= Framer::kCapacity);
      require(check_torva_msg_valid(frame.data(), static_cast<int>(frame.size())) == 1);
    }
    require(framer.pending() <= Framer::kCapacity);
  }
  check_torva_msg_valid(data, static_cast<int>(size));

  LineAssembler lines;
  for (size_t i = 0; i < size; ++i) {
    if (lines.push(data[i]) != LineAssembler::Event::line) continue;
    require(lines.length() >= LineAssembler::kMinLine && lines.length() <= LineAssembler::kMaxLine);
    require(std::strlen(lines.line()) <= lines.length() && is_letter(lines.line()[0]));
  }
  return 0;
}
