// The AT channel's examiners of modem text: echo, serial number, signal,
// radio class, NV and EFS reads, the context list, interface names and the
// ICCID packing. Text in, value out; every reply is given as a view that
// ends where the reply ends, so a look past it is an AddressSanitizer error.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem/at_reply.hpp"

namespace {

using namespace telhub::modem::at_reply;
using namespace std::literals;

// A copy of text in a heap block of exactly its size (no terminator).
class Exact {
 public:
  explicit Exact(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    text.copy(bytes_.get(), size_);
  }
  operator std::string_view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

TEST(ModemReplies, EchoOfTheCommand) {
  struct Case {
    std::string chunk;
    std::string command;
    bool echo;
  } cases[] = {
      {"AT+CSQ\r\n", "AT+CSQ\r\n", true},
      {"AT+CS", "AT+CSQ\r\n", true},                          // the last character is not compared
      {"AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "AT+CSQ\r\n", true},  // echo and answer in one chunk
      {"AT+C", "AT+CSQ\r\n", false},                          // shorter than the compared part
      {"\r\n+CSQ: 20,99\r\n", "AT+CSQ\r\n", false},
      {"at+csq\r\n", "AT+CSQ\r\n", false},
      {"AT\r\n", "AT\r\n", true},                             // four characters: one compared
      {"AT", "AT", false},                                    // shorter than 4: never an echo
      {"", "", false},
      {"", "AT+CSQ\r\n", false},
  };
  for (const Case& c : cases) {
    const Exact chunk(c.chunk);
    EXPECT_EQ(is_echo(chunk, c.command), c.echo) << c.chunk << " / " << c.command;
  }
}

TEST(ModemReplies, SerialNumberBetweenTheQuotes) {
  const std::string thirty_one(31, 'S');
  struct Case {
    std::string reply;
    std::optional<std::string> serial;
  } cases[] = {
      {"+LCTSN:\"ABC\"\r\n", "ABC"},
      {"AT+LCTSN=0,5\r\n\r\n+LCTSN:\"TH20220509A0001\"\r\n\r\nOK\r\n", "TH20220509A0001"},
      {"+LCTSN:\"" + thirty_one + "\"\r\n", thirty_one},            // the quote is the 32nd looked at
      {"+LCTSN:\"" + thirty_one + "S\"\r\n", std::nullopt},          // not within 32
      {"+LCTSN:\"ABC", std::nullopt},                                // the reply ends first
      {"+LCTSN:\"", std::nullopt},
      {"+LCTSN:", std::nullopt},                                     // 8 skipped would pass the end
      {"+LCTSN: \"ABC\"", ""},                                       // a blank: the quote comes first
      {"\r\nERROR\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const Exact reply(c.reply);
    const auto serial = lctsn_serial(reply);
    EXPECT_EQ(serial ? std::optional<std::string>(std::string(*serial)) : std::nullopt, c.serial) << c.reply;
  }
}

TEST(ModemReplies, SignalOnlyWhatTheModemMayReport) {
  struct Case {
    std::string reply;
    std::optional<int> rssi;
  } cases[] = {
      {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 20},
      {"+CSQ: 0,0", 0},
      {"+CSQ: 31,99", 31},
      {"+CSQ: 99,99", 99},
      {"+CSQ:7,1", 7},
      {"+CSQ: 32,99", std::nullopt},
      {"+CSQ: 257,99", std::nullopt},  // one byte would make it 1, a signal
      {"+CSQ: -1,99", std::nullopt},
      {"+CSQ: 99999999999999999999,99", std::nullopt},
      {"+CSQ: 20", std::nullopt},      // both numbers or none
      {"+CSQ: 20,", std::nullopt},
      {"+CSQ: 20 ,99", std::nullopt},
      {"+CSQ: ,99", std::nullopt},
      {"OK", std::nullopt},
  };
  for (const Case& c : cases) {
    const Exact reply(c.reply);
    const auto rssi = csq_rssi(reply);
    EXPECT_EQ(rssi ? std::optional<int>(*rssi) : std::nullopt, c.rssi) << c.reply;
  }
}

TEST(ModemReplies, RadioClassFirstRuleWins) {
  struct Case {
    const char* reply;
    int standard;
  } cases[] = {
      {"\r\n+PSRAT:FDD LTE\r\n\r\nOK\r\n", 3},
      {"+PSRAT:TDD LTE", 3},
      {"+PSRAT:TDSCDMA", 3},
      {"+PSRAT:WCDMA", 2},  // before the CDMA rule
      {"+PSRAT:HSPA+", 2},
      {"+PSRAT:HSDPA", 2},
      {"+PSRAT:CDMA&EVDO", 1},
      {"+PSRAT:EVDO", 1},
      {"+PSRAT:EHRPD", 1},
      {"+PSRAT:GPRS", 1},
      {"+PSRAT:GSM", 1},
      {"+PSRAT:EDGE", 1},
      {"+PSRAT:NONE", 0},
      {"+PSRAT:LTE\r\nERROR", 0},
      {"LTE", 0},  // no PSRAT marker
      {"+PSRAT:5G", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(standard_class(c.reply), c.standard) << c.reply;
}

TEST(ModemReplies, NvReadsByLengthThenMarker) {
  struct Case {
    std::string reply;
    std::string_view marker;
    size_t min_length;
    NvRead read;
  } cases[] = {
      {"+NVRW:\"0001\"\r\nOK", "VRW:\"0001", 16, NvRead::Correct},     // 16 characters
      {"NVRW:\"0001\"\r\nOK", "VRW:\"0001", 16, NvRead::Unreadable},   // 15, marker or not
      {"at+nvrw=0,850\r\n", "VRW:\"0001", 16, NvRead::Unreadable},     // the echo alone
      {"\r\n+NVRW:\"0002\"\r\n\r\nOK\r\n", "VRW:\"0001", 16, NvRead::Wrong},
      {"\r\n+EFSRW:01\r\n", "EFSRW:01", 6, NvRead::Correct},
      {"EFSRW", "EFSRW:01", 6, NvRead::Unreadable},
      {"\r\nERROR\r\n", "EFSRW:01", 6, NvRead::Wrong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(examine_nv(Exact(c.reply), c.marker, c.min_length), c.read) << c.reply;
  }
  EXPECT_EQ(examine_nvburs("\r\nnvburs: 0\r\n\r\nOK\r\n"), NvRead::Correct);
  EXPECT_EQ(examine_nvburs("\r\nnvburs: 1\r\n\r\nOK\r\n"), NvRead::Wrong);
  EXPECT_EQ(examine_nvburs("nvbur"), NvRead::Unreadable);
}

TEST(ModemReplies, ContextListNamedTwice) {
  const auto list = [](std::initializer_list<int> contexts) {
    std::string out;
    for (int c : contexts) out += "\r\n+CGDCONT: " + std::to_string(c) + ",\"IPV4V6\",\"ctnet\",\"0.0.0.0\",0,0,0,0";
    return out + "\r\n\r\nOK\r\n";
  };
  struct Case {
    std::string reply;
    std::optional<int> twice;
  } cases[] = {
      {list({1, 2}), std::nullopt},  // accepted after looking for context 3
      {list({1, 2, 2}), 2},
      {list({1, 1}), 1},
      {list({1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt},
      {list({1, 2, 3, 4, 5, 6, 7, 8, 8}), 8},
      {list({2, 2}), std::nullopt},  // no context 1: accepted at once
      {list({1, 3, 3}), std::nullopt},
      {list({2, 1, 2}), std::nullopt},  // searched from past context 1's entry only
      {"+CGDCONT: 1,+CGDCONT: 1,", 1},
      {"+CGDCONT: 1,", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgdcont_duplicate(Exact(c.reply)), c.twice) << c.reply;
}

TEST(ModemReplies, InterfaceNamesFitForACommand) {
  for (const char* name : {"rmnet_data0", "rmnet0", "wwan0.1", "a", "eth-1", "abcdefghijklmno"}) {
    EXPECT_TRUE(valid_interface_name(name)) << name;
  }
  for (std::string_view name : std::vector<std::string_view>{"", "abcdefghijklmnop", "rmnet0$(reboot)", "rmnet0;reboot", "rmnet 0", "rmnet0\n",
                                "rmnet0'", "../x", "rmnet0\0"sv}) {
    EXPECT_FALSE(valid_interface_name(name)) << name;
  }
}

TEST(ModemReplies, IccidPackedTwoDigitsAByte) {
  struct Case {
    std::string iccid;
    std::array<uint8_t, 10> packed;
  } cases[] = {
      {"89860012345678901234", {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}},
      {"8986112233445566778", {0x89, 0x86, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x80}},  // 19: a final 0
      {"8986001234567890123F", {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x3F}},
      {"89860012345678901234567890123", {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34}},  // 29: 20 used
      {"8X86zz", {0x80, 0x86, 0x00, 0, 0, 0, 0, 0, 0, 0}},  // not hex: 0
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_iccid(Exact(c.iccid)), c.packed) << c.iccid;
}

}  // namespace
