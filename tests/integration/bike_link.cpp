// The service under the launcher with telhub-bike on its serial ports, as
// the demo runs them: the box answers the display's question, the app's
// frames leave on the MCU line in a BLE package, and bikectl.py drives the
// same bike.
#include <gtest/gtest.h>

#include <string>

#include "bike/bike_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::bike::BikeClient;

// The whole answer line expected back on ttyHSL1, compared as spaced hex exactly as the client's
// wait returns it. The test picks this line out by its first five bytes.
constexpr const char* kAnswer = "02 03 06 1B F4 06 00 48 7A 65 6E 32 30 EE 1B 03";

class BikeAndService : public ::testing::Test {
 protected:
  // The bike is started, and must report ready within 10 s, before the library is installed and
  // the launcher starts. A failed ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    // The bike gets TELHUB_ROOT set to the temporary root, so it shares the device tree with the
    // launcher. Its output goes to bike.out, which is printed if readiness fails.
    bike_ = std::make_unique<Child>(std::vector<std::string>{TELHUB_BIKE},
                                    std::vector<std::pair<std::string, std::string>>{{"TELHUB_ROOT", root_.root()}},
                                    root_.scratch() / "bike.out");
    ASSERT_TRUE(eventually([&] { return client_.ready(); }, 10s)) << bike_->output();
    root_.install_library();
    launcher_ = std::make_unique<Child>(start_launcher(root_));
    ASSERT_TRUE(launcher_->wait_for_output("supervision loop running", 30s)) << launcher_->output();
  }

  // root_ is declared before client_, so it is built first and client_ receives a valid root. In
  // reverse order, launcher_ is destroyed before bike_, and both are destroyed before the root.
  TempRoot root_;
  BikeClient client_{root_.root()};
  std::unique_ptr<Child> bike_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(BikeAndService, TheBoxAnswersOnItsLinesThroughTheLauncher) {
  // The wait matches a line on the given port by its leading bytes, written as unspaced hex, and
  // returns the whole line.
  ASSERT_TRUE(client_.send("ttyHSL1", "02 06 03 1B F4 00 00 09 57 03"));
  EXPECT_EQ(client_.wait("ttyHSL1", "0203061BF4", 5s), kAnswer);
  ASSERT_TRUE(client_.send("ttyHSL1", "02 04 03 1B F4 00 00 49 DC 03"));
  // The frame sent on ttyHSL1 must reappear byte for byte inside the ttyHSL2 line, after a fixed
  // header and before two trailing bytes.
  EXPECT_EQ(client_.wait("ttyHSL2", "41543E", 5s), "41 54 3E 00 05 0A 02 04 03 1B F4 00 00 49 DC 03 0D 0A");

  const fs::path bikectl = fs::path(TELHUB_SOURCE_DIR) / "sim/bike/bikectl.py";
  // bikectl.py must exit 0 within 20 s and its state must list ttyHSL1's receive counter.
  Child state({"/usr/bin/python3", bikectl.string(), "--root", root_.root().string(), "state"}, {}, root_.scratch() / "ctl.out");
  EXPECT_EQ(state.wait(20s), 0);
  EXPECT_NE(state.output().find("ttyHSL1.rx="), std::string::npos) << state.output();
  Child log({"/usr/bin/python3", bikectl.string(), "--root", root_.root().string(), "log", "ttyHSL1"}, {},
            root_.scratch() / "ctl-log.out");
  EXPECT_EQ(log.wait(20s), 0);
  // The log command prints only the log file's path and a newline. That file holds the frame sent
  // above as a "bike>" line.
  EXPECT_EQ(log.output(), root_.path("/sim/bike-ttyHSL1.log").string() + "\n");
  EXPECT_NE(read_file(root_.path("/sim/bike-ttyHSL1.log")).find("bike> 02 06 03 1B F4"), std::string::npos);
  // An unknown fault name must make bikectl exit with a nonzero status.
  Child bad({"/usr/bin/python3", bikectl.string(), "--root", root_.root().string(), "fault", "ttyHSL1", "melt"}, {},
            root_.scratch() / "ctl-bad.out");
  EXPECT_NE(bad.wait(20s), 0);
}

}  // namespace
