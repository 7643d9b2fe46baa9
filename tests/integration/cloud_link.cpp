// The cloud link end to end: the service under the launcher with the modem
// peer (its IMEI) and a private mosquitto. The broker sees the session as the
// cloud does; telemetry arrives on its topic; a lost broker restarts the box,
// which comes back online.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <string>

#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

constexpr auto kFirstConnect = 90s;  // the first supervision pass comes 40 s after start

TEST(CloudLink, SessionTelemetryAndARestartAfterTheBrokerIsLost) {
  auto broker = std::make_unique<Broker>();
  const int port = broker->port();
  TempRoot root;
  root.install_library();
  telhub::sim::ModemPeer modem(root.root());
  const std::string imei = modem.get("Imei").value_or("");
  ASSERT_GE(imei.size(), 10u);
  root.write("/iot/conf/iot.ini",
             "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(port) + "\nMqttKeepAlive=7\n");
  broker->subscribe("tv/ebike/devices/+/common/data/");
  Child launcher = start_launcher(root);

  // The session as the broker sees it: the IMEI as client id, clean session,
  // the keep-alive of the settings, the user name; five subscriptions in order.
  ASSERT_TRUE(broker->wait_for_log("as " + imei + " (p2, c1, k7, u'ebikeiot')", kFirstConnect))
      << broker->log() << launcher.output().substr(0, 3000);
  ASSERT_TRUE(broker->wait_for_log("Sending SUBACK to " + imei, 20s, 5));
  const std::string log = broker->log();
  size_t at = 0;
  for (const std::string& topic :
       {"/iotreq/" + imei, "tv/ebike/devices/" + imei + "/extra_data/request/+",
        "tv/ebike/devices/" + imei + "/cmd/request/+", "tv/ebike/devices/" + imei + "/ota/request/+",
        "tv/ebike/devices/" + imei + "/adv/request/+"}) {
    at = log.find("\t" + topic + " (QoS 1)", at);
    EXPECT_NE(at, std::string::npos) << topic << " in order";
  }

  // Telemetry: QoS 1, not retained, 60 bytes; no bike: its fields are 0xFF.
  const std::string data_topic = "tv/ebike/devices/" + imei + "/common/data/";
  ASSERT_TRUE(eventually([&] { return broker->subscriber_output().find(data_topic) != std::string::npos; }, 30s));
  const std::string out = broker->subscriber_output();
  const std::string frame = out.substr(out.find(data_topic) + data_topic.size() + 1, 120);
  EXPECT_TRUE(frame.starts_with("01010200000000003200")) << frame;
  EXPECT_EQ(frame.substr(84, 8), "01000100") << frame;
  EXPECT_EQ(frame.substr(46, 38), std::string(38, 'F')) << frame;
  EXPECT_NE(broker->log().find("Received PUBLISH from " + imei + " (d0, q1, r0, m"), std::string::npos);

  // The broker is lost: the next supervision pass restarts the box, which
  // comes back online once a broker answers again.
  broker->kill();
  ASSERT_TRUE(eventually([&] { const auto j = root.journal(); return std::find(j.begin(), j.end(), "reboot") != j.end(); }, 60s))
      << launcher.output().substr(0, 3000);
  broker = std::make_unique<Broker>(port);
  EXPECT_TRUE(broker->wait_for_log("as " + imei + " (p2, c1, k7, u'ebikeiot')", kFirstConnect));
  EXPECT_TRUE(launcher.wait_for_output("service ended with status 100; starting it again", 5s));
}

}  // namespace
