// Self-update end to end: the service under the launcher with the modem peer,
// a private mosquitto and the HTTP peer. The cloud asks for a new library; it
// is downloaded into the slot not running, libiot.ini names it, the answer
// leaves, the box restarts and comes back from that slot. Controller updates
// answer their result; the BLE target is only logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/http_peer.hpp"
#include "integration/ota_request.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

constexpr auto kFirstConnect = 90s;  // the first supervision pass comes 40 s after start

// Everything the service logged to its hour files.
std::string service_logs(const TempRoot& root) {
  std::string all;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root.path("/iot/log"), error)) {
    if (entry.is_regular_file()) all += read_file(entry.path());
  }
  return all;
}

int reboots(const TempRoot& root) {
  const auto journal = root.journal();
  return static_cast<int>(std::count(journal.begin(), journal.end(), "reboot"));
}

TEST(OtaSelfUpdate, FromTheSpareSlotBackToTheMainOneThenControllerAndBleTargets) {
  Broker broker;
  TempRoot root;
  root.install_library("/iot/lib/libTelHubEx.so");
  root.write("/iot/conf/libiot.ini", "/iot/lib/libTelHubEx.so");
  telhub::sim::ModemPeer modem(root.root());
  const std::string imei = modem.get("Imei").value_or("");
  ASSERT_GE(imei.size(), 10u);
  root.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.port()) + "\n");
  fs::create_directories(root.scratch() / "www/fw");
  fs::copy_file(TELHUB_LIBRARY, root.scratch() / "www/fw/libTelHub.so");
  const std::string library = read_file(root.scratch() / "www/fw/libTelHub.so");
  telhub::sim::HttpPeer http(root.scratch() / "www");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  const std::string prefix = "tv/ebike/devices/" + imei + "/ota/";
  broker.subscribe(prefix + "response/+");

  Child launcher = start_launcher(root);
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to " + imei, kFirstConnect, 5)) << launcher.output().substr(0, 3000);
  EXPECT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHubEx.so,nt[2]", 5s));

  // Running from the spare slot: the download goes into the main one.
  broker.publish(prefix + "request/lib1", ota_payload(6, base + "/fw/libTelHub.so"));
  ASSERT_TRUE(eventually(
      [&] { return broker.subscriber_output().find(prefix + "response/lib1 0101020011223344060100") != std::string::npos; },
      60s))
      << broker.subscriber_output() << service_logs(root).substr(0, 4000);
  ASSERT_TRUE(eventually([&] { return reboots(root) == 1; }, 10s));
  EXPECT_EQ(root.read("/iot/conf/libiot.ini"), "/iot/lib/libTelHub.so");
  EXPECT_EQ(root.read("/iot/lib/libTelHub.so"), library);
  EXPECT_NE(service_logs(root).find("savefile is libTelHub.so \r"), std::string::npos);
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0], "GET /fw/libTelHub.so HTTP/1.1\nHost: 127.0.0.1\nContent-Type: "
                                "application/x-www-form-urlencoded\n\n\n");

  // The box comes back from the new slot and online again.
  ASSERT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHub.so,nt[1]", 20s)) << launcher.output();
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to " + imei, kFirstConnect, 10));

  // The lock controller's image is not there: three attempts, result 0.
  broker.publish(prefix + "request/gd1", ota_payload(8, base + "/fw/GD32.hex"));
  ASSERT_TRUE(eventually(
      [&] { return broker.subscriber_output().find(prefix + "response/gd1 0101020011223344080000") != std::string::npos; },
      30s))
      << broker.subscriber_output();
  EXPECT_EQ(http.requests().size(), 4u);

  // The BLE target is logged and answered by nobody.
  broker.publish(prefix + "request/ble1", ota_payload(7, base + "/fw/ble.zip"));
  ASSERT_TRUE(eventually([&] { return service_logs(root).find(" ## OTA_BLE \r") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(broker.subscriber_output().find("response/ble1"), std::string::npos);
  EXPECT_EQ(http.requests().size(), 4u);
  EXPECT_EQ(reboots(root), 1) << "one restart only";
}

}  // namespace
