#pragma once
// The configuration file in a device root that is also the working directory.
#include <gtest/gtest.h>

#include <string>

#include "config/iot_config.hpp"
#include "support/test_support.hpp"

namespace telhub::test {

inline constexpr const char* kIni = "/iot/conf/iot.ini";

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { iniFileFree(); }

  // Writes the configuration file and loads it.
  void load(const std::string& text) {
    root_.write(kIni, text);
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  }
  std::string file() const { return root_.read(kIni); }

  WorkingRoot root_;
};

}  // namespace telhub::test
