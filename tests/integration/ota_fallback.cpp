// A self-update that does not load: from the factory state (no libiot.ini,
// the main slot running) a library without call_iotmain goes into the spare
// slot and is installed like any other; the launcher falls back to the main
// slot, the box comes back online, and the next self-update again goes into
// the slot that is not running.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "http/http_peer.hpp"
#include "integration/ota_request.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

constexpr auto kFirstConnect = 90s;  // the first supervision pass comes 40 s after start

// A shared library of this machine's kind that has no call_iotmain: the
// MQTT library the service runs on.
fs::path library_without_entry() {
  Dl_info info{};
  void* symbol = ::dlsym(RTLD_DEFAULT, "MQTTAsync_create");
  if (symbol == nullptr || ::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::canonical(info.dli_fname);
}

int reboots(const TempRoot& root) {
  const auto journal = root.journal();
  return static_cast<int>(std::count(journal.begin(), journal.end(), "reboot"));
}

TEST(OtaFallback, ALibraryThatDoesNotLoadLeavesTheRunningSlotAlone) {
  Broker broker;
  TempRoot root;
  root.install_library();
  telhub::sim::ModemPeer modem(root.root());
  const std::string imei = modem.get("Imei").value_or("");
  ASSERT_GE(imei.size(), 10u);
  root.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.port()) + "\n");
  fs::create_directories(root.scratch() / "www/fw");
  const fs::path broken = library_without_entry();
  ASSERT_FALSE(broken.empty());
  fs::copy_file(broken, root.scratch() / "www/fw/broken.so");
  ASSERT_GE(fs::file_size(root.scratch() / "www/fw/broken.so"), 10240u);
  fs::copy_file(TELHUB_LIBRARY, root.scratch() / "www/fw/libTelHub.so");
  telhub::sim::HttpPeer http(root.scratch() / "www");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  const std::string prefix = "tv/ebike/devices/" + imei + "/ota/";
  broker.subscribe(prefix + "response/+");

  Child launcher = start_launcher(root);
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to " + imei, kFirstConnect, 5)) << launcher.output().substr(0, 3000);
  EXPECT_FALSE(root.exists("/iot/conf/libiot.ini"));

  // No ini, the main slot running: the broken library goes into the spare.
  broker.publish(prefix + "request/bad1", ota_payload(6, base + "/fw/broken.so"));
  ASSERT_TRUE(eventually(
      [&] { return broker.subscriber_output().find(prefix + "response/bad1 0101020011223344060100") != std::string::npos; },
      60s))
      << broker.subscriber_output();
  ASSERT_TRUE(eventually([&] { return reboots(root) == 1; }, 10s));
  EXPECT_EQ(root.read("/iot/conf/libiot.ini"), "/iot/lib/libTelHubEx.so");
  EXPECT_EQ(root.read("/iot/lib/libTelHubEx.so"), read_file(broken));

  // The launcher cannot start it and falls back; the box is online again.
  ASSERT_TRUE(launcher.wait_for_output("/iot/lib/libTelHubEx.so has no call_iotmain", 20s)) << launcher.output();
  ASSERT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHub.so,nt[1]", 20s, 2));
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to " + imei, kFirstConnect, 10));

  // The ini still names the broken slot; the next update goes there again,
  // never over the library that runs.
  const std::string running = root.read("/iot/lib/libTelHub.so");
  broker.publish(prefix + "request/good1", ota_payload(6, base + "/fw/libTelHub.so"));
  ASSERT_TRUE(eventually(
      [&] { return broker.subscriber_output().find(prefix + "response/good1 0101020011223344060100") != std::string::npos; },
      60s))
      << broker.subscriber_output();
  EXPECT_EQ(root.read("/iot/lib/libTelHubEx.so"), read_file(root.scratch() / "www/fw/libTelHub.so"));
  EXPECT_EQ(root.read("/iot/lib/libTelHub.so"), running);
  ASSERT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHubEx.so,nt[2]", 30s)) << launcher.output();
}

}  // namespace
