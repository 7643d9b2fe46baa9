// The service under the launcher with the modem peer on its AT port and its
// state in modem.ini: the box registers and dials (route and resolver in
// the journal) and checks the modem's NV settings once per start; a wrong
// setting is repaired, the box restarts once and then stays up.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

constexpr const char* kClean = "check  NV success, don't need reboot system.";
constexpr auto kCheckDone = 60s;

int lines(const std::vector<std::string>& all, const std::string& line) {
  return static_cast<int>(std::count(all.begin(), all.end(), line));
}

class ModemAndService : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& changes = {}) {
    auto state = telhub::sim::ModemPeer::default_state();
    for (const auto& [key, value] : changes) state[key] = value;
    modem_ = std::make_unique<telhub::sim::ModemPeer>(root_.root(), false, state);
    root_.install_library();
    fs::create_directories(root_.path("/iot/conf"));
    launcher_ = std::make_unique<Child>(start_launcher(root_));
  }

  TempRoot root_;
  std::unique_ptr<telhub::sim::ModemPeer> modem_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(ModemAndService, RegistersDialsAndFindsTheNvRight) {
  start();
  ASSERT_TRUE(launcher_->wait_for_output(kClean, kCheckDone)) << launcher_->output();
  const std::vector<std::string> journal = root_.journal();
  EXPECT_EQ(lines(journal, "system ip route add default via 10.64.1.2 dev rmnet_data0"), 1) << journal.size();
  EXPECT_EQ(lines(journal, "system echo 'nameserver 10.0.0.53' > /etc/resolv.conf"), 1);
  EXPECT_EQ(lines(journal, "system echo 'nameserver 10.0.0.54' >> /etc/resolv.conf"), 1);
  EXPECT_EQ(lines(journal, "reboot"), 0);
  for (const std::string& command : modem_->received()) {
    EXPECT_EQ(command.find("=1,"), std::string::npos) << command;  // no NV or EFS write
  }
  EXPECT_NE(root_.read("/iot/conf/sn_list.txt").find(";TH20220509A0001;861234567890123;"), std::string::npos);
}

TEST_F(ModemAndService, WrongServiceDomainRepairedThenStaysUp) {
  start({{"Nv850", "0002"}});
  ASSERT_TRUE(launcher_->wait_for_output("set NV reboot system.", kCheckDone)) << launcher_->output();
  ASSERT_TRUE(eventually([&] { return lines(root_.journal(), "reboot") == 1; }, 20s)) << launcher_->output();
  ASSERT_TRUE(launcher_->wait_for_output("service ended with status 100; starting it again", 10s))
      << launcher_->output();
  // The restarted box finds the repaired value and stays up.
  ASSERT_TRUE(launcher_->wait_for_output(kClean, kCheckDone)) << launcher_->output();
  EXPECT_EQ(lines(root_.journal(), "reboot"), 1);
  EXPECT_TRUE(launcher_->running());
  const auto received = modem_->received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "at+nvrw=1,850,\"0001\""), 1);
  EXPECT_EQ(modem_->get("Nv850"), "0001");
}

}  // namespace
