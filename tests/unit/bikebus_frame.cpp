// The bus frame: its CRC, its check, the framer that cuts frames out of a
// byte stream and the ECU port's line assembler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bus_frame.hpp"

namespace {

using telhub::bikebus::Framer;
using telhub::bikebus::LineAssembler;
using telhub::sim::bike::from_hex;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::to_hex;

// Reference frame with no data bytes: start 02, two node bytes, key 0D 01 (low byte first), data
// length 00 00, CRC 83 88 and end 03, 10 bytes in all.
const std::string kRequest = from_hex("02 01 06 0D 01 00 00 83 88 03");

int check(const std::string& frame) {
  // The checker takes a raw pointer and an int length and returns 1 or 0, so the string is handed
  // over as bytes.
  return check_torva_msg_valid(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
}

TEST(BusFrame, CrcIsCcittFalse) {
  const std::string digits = "123456789";
  // 0x29B1 is the standard check value of CRC-16/CCITT-FALSE over "123456789".
  EXPECT_EQ(crc16_ccitt(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x29B1);
  // The CRC covers bytes 1 to 6, the header after the start byte, and sits in bytes 7 and 8 low
  // byte first: 0x8883 is stored as 83 88.
  EXPECT_EQ(crc16_ccitt(reinterpret_cast<const uint8_t*>(kRequest.data()) + 1, 6), 0x8883);
}

TEST(BusFrame, CheckAcceptsOnlyWholeValidFrames) {
  std::string flipped = kRequest;
  // Byte 7 is the CRC's low byte, so one flipped bit makes the stored CRC disagree with the
  // computed one.
  flipped[7] = static_cast<char>(flipped[7] ^ 0x01);
  std::string bad_start = kRequest;
  // Only 0x02 is accepted as a start byte.
  bad_start[0] = 0x03;
  const struct {
    const char* name;
    std::string frame;
    int valid;
  } cases[] = {
      {"request", kRequest, 1},
      {"frame with data", from_hex("02 06 01 0D 01 04 00 45 23 01 00 7F AF 03"), 1},
      {"flipped CRC", flipped, 0},
      {"missing 03", kRequest.substr(0, 9), 0},
      {"bad start", bad_start, 0},
      {"len 3", kRequest.substr(0, 3), 0},
      {"len 0", "", 0},
      {"longer than its data length", kRequest.substr(0, 9) + std::string("\x00\x03", 2), 0},
      {"shorter than its data length", from_hex("02 06 01 0D 01 05 00 45 23 01 00 7F AF 03"), 0},
  };
  // A frame must be exactly 10 bytes plus its data length. The "longer" case is 11 bytes with
  // length 0; the "shorter" one announces 5 data bytes but carries 4.
  for (const auto& c : cases) EXPECT_EQ(check(c.frame), c.valid) << c.name;
  // A null pointer is refused even with a non-zero length.
  EXPECT_EQ(check_torva_msg_valid(nullptr, 10), 0);
}

// Feeds the bytes one at a time and collects every frame the framer reports.
std::vector<std::string> cut(const std::string& bytes, bool silence_before_last_frame = false,
                             size_t last_frame_size = 0) {
  Framer framer;
  std::vector<std::string> frames;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // With silence set, drop() runs just before the last last_frame_size bytes. With an 8-byte
    // half frame in front, that is at index 8, right after the half.
    if (silence_before_last_frame && i == bytes.size() - last_frame_size) framer.drop();
    if (framer.push(static_cast<uint8_t>(bytes[i])) == Framer::Event::frame) {
      // The frame is copied into the result as soon as push reports it.
      frames.emplace_back(reinterpret_cast<const char*>(framer.frame().data()), framer.frame().size());
    }
  }
  return frames;
}

TEST(BusFrame, FramerSkipsWhatIsNotAFrameAndKeepsTheNextGoodOne) {
  // Six data bytes, so a 16-byte frame.
  const std::string good = make_frame(0x06, 0x03, 0xF41B, "Hzen20");
  std::string bad_crc = good;
  // size() - 3 is the CRC's low byte; the last three bytes are CRC low, CRC high and 03.
  bad_crc[bad_crc.size() - 3] = static_cast<char>(bad_crc[bad_crc.size() - 3] ^ 0x5A);
  std::string big_length = kRequest;
  // Byte 6 is the high byte of the data length, so this request announces 256 data bytes.
  big_length[6] = 0x01;
  // 246 data bytes plus 10 make 256 bytes, the longest frame kept; 247 make 257 and are refused.
  const std::string longest = make_frame(0x06, 0x01, 0x0120, std::string(246, 'x'));
  const std::string too_long = make_frame(0x06, 0x01, 0x0120, std::string(247, 'x'));
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
  } cases[] = {
      {"garbage", from_hex("00 FF 03 41 54 3E 7F"), {}},
      {"bad CRC", bad_crc, {}},
      {"missing 03", good.substr(0, good.size() - 1), {}},
      {"data length high byte", big_length, {}},
      // A 0x02 in garbage that announces 200 data bytes must not swallow the frame after it.
      {"0x02 in garbage announcing a long frame", from_hex("02 11 22 33 44 C8 00 55"), {}},
      {"three frames back to back", kRequest + good + kRequest, {kRequest, good, kRequest}},
      {"256 bytes", longest, {longest}},
      {"257 bytes", too_long, {}},
  };
  for (const auto& c : cases) {
    // Cases that expect no frame get good appended and must yield exactly good. This shows the
    // framer recovers after what it rejected.
    std::vector<std::string> expected = c.frames;
    if (expected.empty()) expected.push_back(good);
    const std::string bytes = c.frames.empty() ? c.bytes + good : c.bytes;
    EXPECT_EQ(cut(bytes), expected) << c.name;
  }
  // A frame cut short by a silence is dropped; the one after it comes through.
  EXPECT_EQ(cut(good.substr(0, 8) + good, true, good.size()), std::vector<std::string>{good});
}

TEST(BusFrame, FramerNeverHoldsMoreThanASlot) {
  Framer framer;
  // A stream with a 0x02 on every seventh byte keeps starting candidates. pending() may never
  // exceed kCapacity at any step.
  for (int i = 0; i < 100000; ++i) {
    framer.push(static_cast<uint8_t>(i % 7 == 0 ? 0x02 : (i * 37) & 0xFF));
    ASSERT_LE(framer.pending(), Framer::kCapacity);
  }
}

TEST(BusFrame, BuiltFramesMatchTheBikesOwn) {
  uint8_t out[32];
  const uint8_t data[] = {'H', 'z', 'e', 'n', '2', '0'};
  // Six data bytes plus 10 give the 16-byte frame, and n is that length.
  const size_t n = telhub::bikebus::build_frame(out, 0x03, 0x06, 0xF41B, data);
  EXPECT_EQ(to_hex({reinterpret_cast<const char*>(out), n}), "02 03 06 1B F4 06 00 48 7A 65 6E 32 30 EE 1B 03");
  // A 15-byte output is one byte short, and build_frame returns 0.
  EXPECT_EQ(telhub::bikebus::build_frame({out, 15}, 0x03, 0x06, 0xF41B, data), 0u);
}

std::vector<std::string> lines_of(const std::string& bytes) {
  LineAssembler lines;
  std::vector<std::string> out;
  for (const char c : bytes) {
    if (lines.push(static_cast<uint8_t>(c)) == LineAssembler::Event::line) {
      // line() must be NUL-terminated exactly at length().
      EXPECT_EQ(std::string(lines.line()).size(), lines.length());
      out.emplace_back(lines.line(), lines.length());
    }
  }
  return out;
}

TEST(BusFrame, LineAssemblerKeepsWholeLinesThatFit) {
  // 3 + 43 = 46 characters, the longest line kept; one more character drops the whole line.
  const std::string longest = "ABC" + std::string(43, 'x');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR", "ABCLTEVER\r", {"ABCLTEVER"}},
      {"CRLF, two lines", "ABCLTEVER\r\nABCBLEMAC\r\n", {"ABCLTEVER", "ABCBLEMAC"}},
      {"leading non-letters skipped", std::string("\x01\x00 12\rABCD\n", 11), {"ABCD"}},
      {"46 characters kept", longest + "\r", {longest}},
      {"47 characters dropped whole", longest + "y\rABCE\r", {"ABCE"}},
      {"3 characters never handed on", "ABC\rAB\nABCD\r", {"ABCD"}},
      {"no line end, no line", "ABCLTEVER", {}},
  };
  // Lines of 3 characters or fewer are never handed on, and bytes before the first letter are
  // skipped. A line is kept only once a CR or LF ends it.
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.name;
}

}  // namespace
