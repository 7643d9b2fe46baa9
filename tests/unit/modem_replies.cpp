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

#include <arpa/inet.h>

#include "modem/at_reply.hpp"
#include "modem/lte_handle.hpp"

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

// A socket-address record holding an address of its text's family; an empty
// text leaves it empty (no family).
sockaddr_storage address(const char* text) {
  sockaddr_storage out{};
  if (*text == '\0') return out;
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return out;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) v6.sin6_family = AF_INET6;
  return out;
}

ZV_wwan_ip_info_t info(const char* own, const char* dns1, const char* dns2) {
  return {address(own), address("0.0.0.0"), address(dns1), address(dns2)};
}

// The route and resolver lines are built whole, IPv6 texts included, from
// addresses of the right family only, and not at all for a foreign name.
TEST(ModemReplies, RouteAndResolverCommands) {
  using telhub::modem::route_commands;
  ZV_wwan_ip_addr_t a{};
  a.v4_valid = 1;
  a.v4 = info("10.64.1.2", "10.0.0.53", "10.0.0.54");
  EXPECT_EQ(route_commands("rmnet_data0", a, false),
            (std::vector<std::string>{"ip route add default via 10.64.1.2 dev rmnet_data0",
                                      "echo 'nameserver 10.0.0.53' > /etc/resolv.conf",
                                      "echo 'nameserver 10.0.0.54' >> /etc/resolv.conf"}));
  EXPECT_EQ(route_commands("rmnet_data0", a, true).front(), "ip route del default");
  EXPECT_TRUE(route_commands("rmnet0$(reboot)", a, true).empty());
  EXPECT_TRUE(route_commands("", a, false).empty());
  EXPECT_TRUE(route_commands(nullptr, a, false).empty());

  // No secondary server, and an IPv6 primary in the IPv4 record: no line.
  a.v4 = info("10.64.1.2", "2001:db8::53", "");
  EXPECT_EQ(route_commands("rmnet0", a, false),
            std::vector<std::string>{"ip route add default via 10.64.1.2 dev rmnet0"});

  // Long IPv6 texts: the lines are longer than 64 characters and whole.
  a.v6_valid = 1;
  a.v6 = info("2001:db8:1111:2222:3333:4444:5555:6666", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:53",
              "2001:db8:aaaa:bbbb:cccc:dddd:eeee:54");
  const std::vector<std::string> lines = route_commands("abcdefghijklmno", a, false);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ip route add default via 2001:db8:1111:2222:3333:4444:5555:6666 dev abcdefghijklmno");
  EXPECT_EQ(lines[2], "echo 'nameserver 2001:db8:aaaa:bbbb:cccc:dddd:eeee:53' > /etc/resolv.conf");
  EXPECT_EQ(lines[3], "echo 'nameserver 2001:db8:aaaa:bbbb:cccc:dddd:eeee:54' >> /etc/resolv.conf");
}

}  // namespace
