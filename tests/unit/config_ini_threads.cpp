// Readers on several threads while others rewrite and reload the
// configuration: no reader ever scans a released buffer or sees a torn value,
// and concurrent setters do not lose each other's changes. Runs under
// ThreadSanitizer as well as AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "config_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

class IniThreads : public ConfigTest {
 protected:
  void SetUp() override { load("[IotCfg]\nSleepInterval = 100 ; seconds\nA = 0\nB = 0\n"); }
};

TEST_F(IniThreads, ReadersNeverSeeAReleasedOrTornBuffer) {
  constexpr int kRewrites = 150;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      char out[64];
      // At least one full pass after the last write, so every reader overlaps the writers.
      while (!done.load() || reads.load() < 3) {
        iniGetString("IotCfg", "SleepInterval", out, sizeof out, "none");
        // Only whole values of some version of the file, even while it is reloaded.
        const long v = std::strtol(out, nullptr, 10);
        if (v < 100 || v >= 100 + kRewrites) bad++;
        const int setting = get_sleep_interval();
        if (setting < 100 || setting >= 100 + kRewrites) bad++;
        reads++;
      }
    });
  }

  std::thread writer([&] {
    for (int i = 1; i < kRewrites; ++i) iniSetInt("IotCfg", "SleepInterval", 100 + i, 10);
  });
  std::thread reloader([&] {
    for (int i = 0; i < 50; ++i) iniFileLoad("iot/conf/iot.ini");
  });
  writer.join();
  reloader.join();
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  EXPECT_EQ(iniGetInt("IotCfg", "SleepInterval", 0), 100 + kRewrites - 1);
  EXPECT_NE(root_.read("/iot/conf/iot.ini").find("SleepInterval = 249 ; seconds\n"), std::string::npos);
}

TEST_F(IniThreads, ConcurrentSettersKeepEachOthersChanges) {
  constexpr int kRewrites = 60;
  auto setter = [](const char* key) {
    return std::thread([key] {
      for (int i = 1; i <= kRewrites; ++i) ASSERT_EQ(iniSetInt("IotCfg", key, i, 10), 1);
    });
  };
  std::thread a = setter("A");
  std::thread b = setter("B");
  std::thread c = setter("C");  // inserted by its first write, replaced afterwards
  a.join();
  b.join();
  c.join();
  for (const char* key : {"A", "B", "C"}) EXPECT_EQ(iniGetInt("IotCfg", key, -1), kRewrites) << key;
  EXPECT_EQ(root_.read("/iot/conf/iot.ini"),
            "[IotCfg]\nSleepInterval = 100 ; seconds\nA = 60\nB = 60\nC = 60\n");
}

}  // namespace
