// Time sync against the NTP peer on loopback, and the offline replay file.
// The clock is set once per process: each setting case runs in a child.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/sntp_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"
#include "ntp_peer.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/network.hpp"
#include "platform/servers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::NtpPeer;

// Knobs as the defaults with a few changed.
NtpPeer::Knobs knobs(int mode, std::optional<uint32_t> transmit, size_t length = 48, bool spoof = false,
                     bool silent = false) {
  NtpPeer::Knobs k;
  k.mode = mode;
  k.transmit = transmit;
  k.length = length;
  k.spoof = spoof;
  k.silent = silent;
  return k;
}

std::string server_of(const NtpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

// A child that was killed by a signal, or did not exit normally, maps to -1, which no expected
// result uses, so such a run fails the comparison.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class Sntp : public ::testing::Test {
 protected:
  // Points the platform's file root at a fresh temporary tree, so each test reads back its own
  // settimeofday record from root_.journal().
  void SetUp() override { telhub::platform::set_root(root_.root().string()); }
  // sntp_start in a child of its own; its result as the exit code.
  int start_in_child(const std::string& server, int offset = 0) {
    // The lambda ends with _exit, so the child skips gtest teardown and static destructors; the
    // int from sntp_start becomes the exit code.
    return exit_code(run_in_child([&] { ::_exit(sntp_start(server.c_str(), offset)); }));
  }
  TempRoot root_;
};

TEST_F(Sntp, RequestIsTheClientPacket) {
  NtpPeer peer;
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(start_in_child(server_of(peer)), 1);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<uint8_t>& r = requests[0];
  ASSERT_EQ(r.size(), 68u);
  // 0x0B has 3 in its low three bits, the client mode; the loop below requires every other byte
  // outside the transmit field to be zero.
  EXPECT_EQ(r[0], 0x0B);
  // Bytes 40 to 43 hold the transmit seconds big-endian; the top byte is widened to int64_t first,
  // so shifting it by 24 cannot overflow into the sign bit.
  const int64_t sent = int64_t{r[40]} << 24 | r[41] << 16 | r[42] << 8 | r[43];
  // The request carries the current time in the NTP era, that is Unix seconds plus kNtpEraOffset;
  // two seconds of slack cover the fork and the exchange after now was read.
  EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(now + telhub::cloud::kNtpEraOffset), 2.0);
  for (size_t i = 1; i < r.size(); ++i) {
    if (i < 40 || i > 43) {
      EXPECT_EQ(r[i], 0) << i;
    }
  }
}

TEST_F(Sntp, ClockSetFromTheTransmitTime) {
  NtpPeer peer;
  // Transmit 3913056000 less the 2208988800 seconds between the eras gives 1704067200, the first
  // journal entry.
  peer.set(knobs(4, 3913056000u));
  EXPECT_EQ(start_in_child(server_of(peer)), 1);
  // An offset of 8 shifts the clock by 8 × 3600 = 28800 seconds, giving 1704096000.
  EXPECT_EQ(start_in_child(server_of(peer), 8), 1);
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{"settimeofday 1704067200", "settimeofday 1704096000"}));
}

// Replies that must not set the clock: the wrong mode (logged), one byte
// short, an unsynchronised server, a reply from another port.
TEST_F(Sntp, RefusedReplies) {
  struct Case {
    const char* name;
    NtpPeer::Knobs knobs;
  };
  // Each case changes one thing from an accepted reply: mode 3 instead of 4, 47 bytes instead of
  // 48, a zero transmit time, a reply from another port, or no reply at all.
  const Case cases[] = {
      {"mode 3", knobs(3, 3913056000u)},
      {"47 bytes", knobs(4, 3913056000u, 47)},
      {"transmit 0", knobs(4, 0u)},
      {"spoofed", knobs(4, 3913056000u, 48, true)},
      {"silent", knobs(4, std::nullopt, 48, false, true)},
  };
  // One peer serves every case; set replaces its knobs, and its port, and so the host text in the
  // log, stays the same.
  NtpPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.set(c.knobs);
    const std::string console = (root_.scratch() / "console").string();
    const int status = run_in_child([&] {
      // stdout goes to a file in the child, so the parent can search what sntp_start logged after
      // the child is gone.
      std::freopen(console.c_str(), "w", stdout);
      mLogInit(2, 1);
      const int result = sntp_start(server_of(peer).c_str(), 0);
      // _exit does not flush stdio buffers, so without this flush the log line would be lost.
      std::fflush(stdout);
      ::_exit(result);
    });
    // sntp_start returns 0 for every refused reply.
    EXPECT_EQ(exit_code(status), 0);
    const bool mode_error = read_file(console).find("host:" + server_of(peer) + " mode error") != std::string::npos;
    // The mode error line must appear for the mode 3 case and for no other, so the other refusals
    // stay silent.
    EXPECT_EQ(mode_error, std::string(c.name) == "mode 3") << read_file(console);
  }
  EXPECT_TRUE(root_.journal().empty());
}

// One pass tries the servers in order; the first that answers ends it.
TEST_F(Sntp, PassTriesServersInOrder) {
  NtpPeer wrong, right;
  wrong.set(knobs(3, std::nullopt));
  right.set(knobs(4, 3913056000u));
  const std::string first = server_of(wrong), second = server_of(right);
  const int status = run_in_child([&] {
    // The hostname at the head leads to neither peer; the repeated first peer at the end is never
    // reached because the pass stops at the second peer's answer, which is why the wrong peer sees
    // exactly one request.
    const char* servers[] = {"mqtt.telhub.example", first.c_str(), second.c_str(), first.c_str()};
    ::_exit(telhub::cloud::sntp_pass(servers) ? 1 : 0);
  });
  // True from sntp_pass is carried out of the child as exit code 1.
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_EQ(wrong.requests().size(), 1u);  // tried once, before the one that answered
  EXPECT_EQ(right.requests().size(), 1u);
  EXPECT_EQ(root_.journal(), std::vector<std::string>{"settimeofday 1704067200"});
}

TEST(SntpServers, HostBuiltInListStaysOnTheMachine) {
  const auto servers = telhub::platform::builtin_ntp_servers();
  // The built-in list has exactly ten entries, each accepted by may_connect, while a public pool
  // name and a public address are refused.
  EXPECT_EQ(servers.size(), 10u);
  for (const char* server : servers) EXPECT_TRUE(telhub::platform::may_connect(server)) << server;
  EXPECT_FALSE(telhub::platform::may_connect("pool.ntp.org"));
  EXPECT_FALSE(telhub::platform::may_connect("203.107.6.88"));
}

TEST(SntpReply, Evaluation) {
  using telhub::cloud::NtpVerdict;
  std::vector<uint8_t> reply(48, 0);
  reply[0] = 0x24;  // version 4, server
  reply[40] = 0xE9;
  reply[41] = 0x3C;
  reply[42] = 0x7F;
  reply[43] = 0x00;  // 3913056000
  EXPECT_EQ(telhub::cloud::evaluate_ntp_reply(reply).verdict, NtpVerdict::ok);
  EXPECT_EQ(telhub::cloud::evaluate_ntp_reply(reply).transmit_seconds, 3913056000u);
  reply[0] = 0x25;  // broadcast
  EXPECT_EQ(telhub::cloud::evaluate_ntp_reply(reply).verdict, NtpVerdict::ok);
  // 0x23 has 3 in the mode bits, a client request, which is refused as bad_mode.
  reply[0] = 0x23;
  EXPECT_EQ(telhub::cloud::evaluate_ntp_reply(reply).verdict, NtpVerdict::bad_mode);
  // A span one byte short of the 48-byte header is refused as short_reply.
  EXPECT_EQ(telhub::cloud::evaluate_ntp_reply({reply.data(), 47}).verdict, NtpVerdict::short_reply);
  // The clock never goes before 1970 nor past what time_t holds.
  EXPECT_EQ(telhub::cloud::clock_from_ntp(3913056000u, 0), 1704067200);
  // 100 seconds into the NTP era lies before the Unix epoch once 2208988800 is subtracted, so no
  // time is given.
  EXPECT_EQ(telhub::cloud::clock_from_ntp(100, 0), std::nullopt);
  // Past 2038 (a few thousand hours ahead) a 32-bit time_t cannot hold it.
  const std::optional<std::time_t> far = telhub::cloud::clock_from_ntp(0xFFFFFFFFu, 20000);
  if (sizeof(std::time_t) == 4) {
    EXPECT_EQ(far, std::nullopt);
  } else {
    EXPECT_EQ(far, static_cast<std::time_t>(0xFFFFFFFFLL - 2208988800LL + 3600LL * 20000));
  }
}

// ---- Offline replay -------------------------------------------------------------

std::vector<std::string> g_published;
// Each test resets this to 1; setting it to 0 makes the fake publish report failure.
int g_publish_result = 1;
// Registered as the mqtt_pub hook: it keeps a copy of each record handed to it, with the given
// length, so embedded zero bytes survive.
int record_pub(const char* data, int length) {
  g_published.emplace_back(data, static_cast<size_t>(length));
  return g_publish_result;
}

// Builds one replay record: 0x5E, 0x00, a length byte, 0x00, two more length bytes, the content,
// then a CRC-16 over all of that, high byte first. length counts the six head bytes and two CRC
// bytes, so three content bytes give 11.
std::vector<uint8_t> record(const std::vector<uint8_t>& content, bool long_form = false, bool good_crc = true) {
  const size_t length = content.size() + 8;
  // The long form puts 0xFF in the third byte and the length big-endian in the fifth and sixth.
  std::vector<uint8_t> r{0x5E, 0x00, static_cast<uint8_t>(long_form ? 0xFF : length), 0x00,
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // The short form keeps those two bytes zero and holds the length only in the third byte.
  if (!long_form) r[4] = r[5] = 0;
  r.insert(r.end(), content.begin(), content.end());
  // Flipping the lowest bit gives a CRC that cannot match, for records meant to be refused.
  const unsigned crc = crc16_IBM(r.data(), static_cast<unsigned>(r.size())) ^ (good_crc ? 0 : 1);
  r.push_back(static_cast<uint8_t>(crc >> 8));
  r.push_back(static_cast<uint8_t>(crc));
  return r;
}

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // static so the table outlives this function, since dev_opencpu_register receives only its
    // address; it is registered once for the whole suite.
    static dev_opencpu_t table{};
    table.mqtt_pub = record_pub;
    dev_opencpu_register(&table);
  }
  void SetUp() override {
    telhub::platform::set_root(root_.root().string());
    g_published.clear();
    // Every test starts with an empty record list and a publish that succeeds.
    g_publish_result = 1;
  }
  void write(const std::vector<uint8_t>& bytes) {
    root_.write("/iot/conf/mqtt_offline.bin", std::string(bytes.begin(), bytes.end()));
  }
  TempRoot root_;
  // Holds the pauses the replay takes; LongRecordsAndTheLengthLimits reads them back through
  // elapsed().
  ManualSteadyClock clock_;
};

TEST_F(Replay, GoodRecordsUntilTheFirstBadOne) {
  // Two 12-byte short-form records; only the first is published, so the second is refused and the
  // replay stops there.
  const std::vector<uint8_t> file{0x5e, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xee, 0xc3,
                                  0x5e, 0x00, 0x0c, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0x45, 0xa7};
  write(file);
  check_offline_mqtt_data();
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(g_published[0], std::string(file.begin(), file.begin() + 12));
  // The file is removed even though a record in it was refused.
  EXPECT_FALSE(root_.exists("/iot/conf/mqtt_offline.bin"));
  EXPECT_EQ(m_submit_offline.load(), 0);
}

TEST_F(Replay, LongRecordsAndTheLengthLimits) {
  // 300 bytes in the long form: published whole.
  std::vector<uint8_t> content(292);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
  // 292 content bytes plus 8 give 300 = 0x012C, too long for the single length byte, hence the
  // long form checked below.
  const auto long_record = record(content, true);
  ASSERT_EQ(long_record.size(), 300u);
  EXPECT_EQ(long_record[2], 0xFF);
  EXPECT_EQ(long_record[4], 0x01);
  EXPECT_EQ(long_record[5], 0x2C);
  std::vector<uint8_t> file = long_record;
  // The 600-byte record is refused, and the good short record after it is never reached, so
  // exactly one publish happens.
  const auto too_long = record(std::vector<uint8_t>(592), true);  // 600 bytes
  file.insert(file.end(), too_long.begin(), too_long.end());
  const auto after = record({1, 2, 3});
  file.insert(file.end(), after.begin(), after.end());
  write(file);
  check_offline_mqtt_data();
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(g_published[0], std::string(long_record.begin(), long_record.end()));
  EXPECT_FALSE(root_.exists("/iot/conf/mqtt_offline.bin"));
  EXPECT_EQ(clock_.elapsed(), std::chrono::milliseconds(50));  // one pause per record sent

  // Shorter than a head and a CRC, a wrong start byte, a cut record: the
  // replay ends there.
  std::vector<uint8_t> cut = record({1, 2, 3});
  cut.pop_back();
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{0x5E, 0, 5, 0, 0, 0, 0, 0}, std::vector<uint8_t>{0x5F, 0, 12, 0, 0, 0}, cut}) {
    g_published.clear();
    write(bad);
    check_offline_mqtt_data();
    EXPECT_TRUE(g_published.empty());
    // Each malformed file is deleted all the same.
    EXPECT_FALSE(root_.exists("/iot/conf/mqtt_offline.bin"));
  }
}

// A publish that fails (the session went down) stops the replay and keeps
// the file for the next one.
TEST_F(Replay, FailedPublishKeepsTheFile) {
  auto file = record({1});
  const auto second = record({2});
  file.insert(file.end(), second.begin(), second.end());
  write(file);
  // Publishing fails from the first record on; the second record is never offered, and the file
  // stays on disk.
  g_publish_result = 0;
  check_offline_mqtt_data();
  EXPECT_EQ(g_published.size(), 1u);
  EXPECT_TRUE(root_.exists("/iot/conf/mqtt_offline.bin"));
}

}  // namespace
