// The cloud request router and its workers, driven through the receive
// handler as the MQTT library calls it. Answers are caught at the device
// operations' post slot; the bike and modem are stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/cloud_frames.hpp"
#include "cloud/iot_common.hpp"
#include "core/dev_ops.hpp"
#include "modem/lte_handle.hpp"
#include "support/test_support.hpp"

namespace {
constexpr const char* kImei = "861234567890123";
std::string g_iccid = "89860012345678901234";
std::mutex g_mutex;
std::vector<std::string> g_calls;  // device calls, "lock 0100"
struct Answer {
  std::string topic;
  std::string text;
};
std::vector<Answer> g_answers;

void record_call(const char* what, const uint8_t* cmd) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %02X%02X", what, cmd[0], cmd[1]);
  std::lock_guard lock(g_mutex);
  g_calls.emplace_back(text);
}
}  // namespace

extern "C" {
int get_imei(char* dst) noexcept {
  std::strcpy(dst, kImei);
  return 15;
}
int get_iccid(char* dst) noexcept {
  std::strcpy(dst, g_iccid.c_str());
  return static_cast<int>(g_iccid.size());
}
int get_ctrl_lock_info(const uint8_t* cmd, uint16_t* out) noexcept {
  record_call("lock", cmd);
  *out = 1;
  return 14;
}
int get_ctrl_light_info(const uint8_t* cmd, uint16_t* out) noexcept {
  record_call("light", cmd);
  *out = 0x0102;
  return 14;
}
int get_ctrl_ecu_info(const uint8_t* cmd, uint16_t* out) noexcept {
  record_call("bike", cmd);
  *out = cmd[0];
  return 1;
}
}  // extern "C"

namespace {

using namespace telhub::test;

int record_post(const char* topic, const char* data, int length) {
  std::lock_guard lock(g_mutex);
  g_answers.push_back({topic, std::string(data, static_cast<size_t>(length))});
  return 1;
}

const std::string kPrefix = std::string("tv/ebike/devices/") + kImei + "/";

// A command request frame as the cloud sends it, as hex text.
std::string cmd_frame(uint16_t cmd_id, const std::string& body_hex, const std::string& message_id = "11223344") {
  char head[32];
  const size_t n = body_hex.size() / 2;
  std::snprintf(head, sizeof head, "%s%s%s%02X%02X%02X%02X", "01000000", message_id.c_str(), "05", cmd_id & 0xFF,
                cmd_id >> 8, static_cast<unsigned>(n & 0xFF), static_cast<unsigned>(n >> 8));
  return head + body_hex;
}

class Router : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static dev_opencpu_t table{};
    table.mqtt_post = record_post;
    dev_opencpu_register(&table);
    init_torva_handle();
  }
  void SetUp() override {
    std::lock_guard lock(g_mutex);
    g_answers.clear();
    g_calls.clear();
  }

  static void send(const std::string& topic, const std::string& payload) {
    dev_yun_recv_handler(topic.c_str(), payload.c_str(), static_cast<int>(payload.size()));
  }
  // Waits for `count` answers; returns them.
  static std::vector<Answer> answers(size_t count) {
    eventually(
        [&] {
          std::lock_guard lock(g_mutex);
          return g_answers.size() >= count;
        },
        10s);
    std::lock_guard lock(g_mutex);
    return g_answers;
  }
  static std::vector<std::string> calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
  }

  // The one-second hold after a bike command runs on this clock.
  ManualSteadyClock clock_;
};

TEST_F(Router, MotorLockIsAnsweredOnItsId) {
  send(kPrefix + "cmd/request/abc", cmd_frame(2, "0100"));
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, kPrefix + "cmd/response/abc");
  EXPECT_EQ(got[0].text, "010102001122334405" "0200" "0200" "0100");  // 15 bytes, result 1
  EXPECT_EQ(calls(), std::vector<std::string>{"lock 0100"});
  EXPECT_EQ(clock_.elapsed(), std::chrono::seconds(1));  // the router held a second after it
}

TEST_F(Router, CommandTable) {
  struct Case {
    const char* name;
    std::string frame;
    const char* answer;  // the answer's data as hex, or nullptr for none
    const char* call;    // the device call, or nullptr
  };
  const std::string body(2 * 300, 'A');
  const Case cases[] = {
      {"bike on", cmd_frame(1, "0100"), "0100", "bike 0100"},
      {"light", cmd_frame(3, "0100"), "0201", "light 0100"},
      {"speaker", cmd_frame(4, "0100"), nullptr, nullptr},
      {"unknown CmdId", cmd_frame(7, "0100"), nullptr, nullptr},
      {"empty body", cmd_frame(2, ""), nullptr, nullptr},
      {"diagnosis echoes", cmd_frame(1001, "DEADBEEF"), "DEADBEEF", nullptr},
      // A data length past the decoded bytes: refused, nothing copied.
      {"length past the frame", cmd_frame(1001, "DEAD").replace(22, 4, "FFFF"), nullptr, nullptr},
      {"bad hex", cmd_frame(2, "0100") + "ZZ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    send(kPrefix + "cmd/request/t1", c.frame);
    send(kPrefix + "extra_data/request/after", "00000000AABBCCDD");  // answered in every case
    const auto got = answers(c.answer != nullptr ? 2 : 1);
    const std::vector<std::string> expected_calls = c.call != nullptr ? std::vector<std::string>{c.call}
                                                                       : std::vector<std::string>{};
    EXPECT_EQ(calls(), expected_calls);
    size_t cmd_answers = 0;
    for (const Answer& a : got) {
      if (a.topic != kPrefix + "cmd/response/t1") continue;
      ++cmd_answers;
      ASSERT_NE(c.answer, nullptr);
      EXPECT_EQ(a.text.substr(26), c.answer);
    }
    EXPECT_EQ(cmd_answers, c.answer != nullptr ? 1u : 0u);
  }
}

// Topics that carry no routable request are dropped, and the next request
// is still answered: no request level, a kind that is not one (even when
// the id spells one), ids of 31 and 32 characters, an oversized payload.
TEST_F(Router, TopicsAndSizes) {
  const std::string id31(31, 'i'), id32(32, 'j');
  send(std::string("/iotreq/") + kImei, cmd_frame(2, "0100"));
  send(kPrefix + "adv/request/x1", cmd_frame(2, "0100"));
  send(kPrefix + "adv/request/cmd9", cmd_frame(2, "0100"));
  send(kPrefix + "cmd/request/" + id32, cmd_frame(2, "0100"));
  send(kPrefix + "cmd/request/big", std::string(20482, '0'));
  send(kPrefix + "cmd/request/ota1", cmd_frame(1001, "01"));  // a cmd, whatever the id says
  send(kPrefix + "cmd/request/" + id31, cmd_frame(1001, "02"));
  const auto got = answers(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> topics{got[0].topic, got[1].topic};
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{kPrefix + "cmd/response/" + id31, kPrefix + "cmd/response/ota1"}));
  EXPECT_TRUE(calls().empty());
}

// The largest diagnosis body fits the frame: its answer is the request with
// the device's head, 20480 characters.
TEST_F(Router, LargestDiagnosis) {
  std::string body;
  for (int i = 0; i < 10227; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", i & 0xFF);
    body += byte;
  }
  const std::string request = cmd_frame(1001, body);
  ASSERT_EQ(request.size(), 20480u);
  send(kPrefix + "cmd/request/big", request);
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.size(), 20480u);
  EXPECT_EQ(got[0].text.substr(0, 8), "01010200");
  EXPECT_EQ(got[0].text.substr(8), request.substr(8));
}

// Device information: only the message id of the request is used, so an
// odd or bad payload is answered too; each request keeps its own id.
TEST_F(Router, DeviceInformation) {
  g_iccid = "8986112233445566778";  // 19 digits: a 0 is appended
  send(kPrefix + "extra_data/request/e1", "000");
  auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, kPrefix + "extra_data/response/e1");
  ASSERT_EQ(got[0].text.size(), 324u);
  EXPECT_EQ(got[0].text.substr(0, 20), "01010200000000009800");
  EXPECT_EQ(got[0].text.substr(36, 20), "89861122334455667780");

  SetUp();
  g_iccid = "898600123";  // short: the rest packs as 0
  send(kPrefix + "extra_data/request/e2", "0000000011223344ZZ");
  send(kPrefix + "extra_data/request/e3", "00000000556677880102");
  got = answers(2);
  ASSERT_EQ(got.size(), 2u);
  for (const Answer& a : got) {
    const bool second = a.topic.ends_with("/e2");
    EXPECT_EQ(a.text.substr(8, 8), second ? "11223344" : "55667788") << a.topic;
    EXPECT_EQ(a.text.substr(36, 20), "89860012300000000000") << a.topic;
  }
  g_iccid = "89860012345678901234";
}

TEST(RouterTopics, KindAndId) {
  using telhub::cloud::parse_request_topic;
  using telhub::cloud::RequestKind;
  using telhub::cloud::TopicVerdict;
  struct Case {
    const char* topic;
    TopicVerdict verdict;
    RequestKind kind;
    const char* id;
  };
  const Case cases[] = {
      {"tv/ebike/devices/1/cmd/request/abc", TopicVerdict::routed, RequestKind::cmd, "abc"},
      {"tv/ebike/devices/1/extra_data/request/7", TopicVerdict::routed, RequestKind::extra_data, "7"},
      {"tv/ebike/devices/1/ota/request/x y", TopicVerdict::routed, RequestKind::ota, "x"},
      {"tv/ebike/devices/1/adv/request/cmd9", TopicVerdict::routed, RequestKind::other, "cmd9"},
      {"tv/ebike/devices/1/xcmd/request/1", TopicVerdict::routed, RequestKind::other, "1"},
      {"/iotreq/1", TopicVerdict::no_request, RequestKind::other, ""},
      {"tv/ebike/devices/1/cmd/request/", TopicVerdict::no_id, RequestKind::other, ""},
      {"tv/ebike/devices/1/cmd/requests", TopicVerdict::no_id, RequestKind::other, ""},
      {"request/abc", TopicVerdict::routed, RequestKind::other, "abc"},
  };
  for (const Case& c : cases) {
    const auto route = parse_request_topic(c.topic);
    EXPECT_EQ(route.verdict, c.verdict) << c.topic;
    EXPECT_EQ(route.kind, c.kind) << c.topic;
    EXPECT_EQ(route.id, c.id) << c.topic;
  }
}

}  // namespace
