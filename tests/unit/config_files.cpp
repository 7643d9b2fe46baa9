// The one-value files beside the configuration: library choice, authorisation
// record, USB mode, factory-test flag, tag files, power reasons and the small
// replace/read helpers, all beneath the device root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using namespace std::string_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test gets a fresh temporary root and points the platform root at it, so every device path
// built by the functions under test, such as /iot/conf/libiot.ini, resolves beneath that root.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    telhub::platform::set_root(root_.root().string());
    // The writers do not create directories. LibraryChoiceWrites and TagFiles remove this
    // directory to show that a write is refused without it.
    fs::create_directories(root_.path("/iot/conf"));
  }
  TempRoot root_;
};

TEST_F(Files, LibraryChoiceReads) {
  const struct {
    const char* name;
    std::string content;  // "<none>": no file
    int result;
    const char* text;
  } cases[] = {
      {"no file", "<none>", 0, ""},
      {"five bytes are too few", "/a.so", 0, ""},
      {"six bytes", "/ab.so", 1, "/ab.so"},
      {"cut at CR", "/iot/lib/libTelHubEx.so\r\nrest", 1, "/iot/lib/libTelHubEx.so"},
      {"cut at LF", "/iot/lib/libTelHub.so\nx", 1, "/iot/lib/libTelHub.so"},
      {"cut at NUL", "/iot/lib/x.so\0junk"s, 1, "/iot/lib/x.so"},
      {"at most 64 bytes", std::string(100, 'a'), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_.path("/iot/conf/libiot.ini"));
    if (c.content != "<none>") root_.write("/iot/conf/libiot.ini", c.content);
    // The 65 zero bytes keep the result terminated even when all 64 readable bytes arrive. That is
    // the 100-byte case, which must show exactly 64 'a's.
    char out[65];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(get_so_libiot(out), c.result);
    // An empty expected text with result 1 marks the over-long case, whose text is too long to put
    // in the table.
    if (c.result == 1 && *c.text == '\0') {
      EXPECT_EQ(std::string(out), std::string(64, 'a'));
    } else {
      EXPECT_STREQ(out, c.text);
    }
  }
  // A null output buffer is refused with 0 rather than read into.
  EXPECT_EQ(get_so_libiot(nullptr), 0);
}

TEST_F(Files, LibraryChoiceWrites) {
  EXPECT_EQ(set_so_libiot("/iot/lib/libTelHubEx.so"), 1);
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libTelHubEx.so");  // no line end
  char out[65];
  EXPECT_EQ(get_so_libiot(out), 1);
  EXPECT_STREQ(out, "/iot/lib/libTelHubEx.so");
  EXPECT_EQ(set_so_libiot("/iot/lib/libTelHub.so"), 1);
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libTelHub.so");
  EXPECT_EQ(set_so_libiot(nullptr), 0);

  // With the directory gone the open fails, and set_so_libiot prints this exact text to standard
  // output, trailing CR included, then answers 0.
  fs::remove_all(root_.path("/iot/conf"));
  CaptureStdout();
  EXPECT_EQ(set_so_libiot("/iot/lib/libTelHub.so"), 0);
  EXPECT_EQ(GetCapturedStdout(), " fp == NULL \r");
}

TEST_F(Files, AuthorisationRecord) {
  uint8_t buffer[200];
  // Before any save there is no auth.bin, so both loaders answer 0.
  EXPECT_EQ(load_auth_data(buffer, sizeof buffer), 0);
  EXPECT_EQ(load_auth_data_from_file(), 0);

  uint8_t record[150];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(save_auth_data(record, 10), 10);
  EXPECT_EQ(save_auth_data(record, 20), 20);  // replaced, not appended
  EXPECT_EQ(load_auth_data(buffer, sizeof buffer), 20);
  EXPECT_EQ(std::memcmp(buffer, record, 20), 0);
  // A 4-byte buffer takes 4 of the 20 stored bytes. The answer is the count copied, not the file's
  // size.
  EXPECT_EQ(load_auth_data(buffer, 4), 4);
  EXPECT_EQ(load_auth_data_from_file(), 20);

  // A longer record is stored whole; start-up restores its first 128 bytes.
  EXPECT_EQ(save_auth_data(record, sizeof record), 150);
  EXPECT_EQ(root_.read("/iot/conf/auth.bin"), std::string(reinterpret_cast<const char*>(record), sizeof record));
  EXPECT_EQ(load_auth_data(buffer, sizeof buffer), 150);
  EXPECT_EQ(load_auth_data_from_file(), 128);
  EXPECT_EQ(save_auth_data(nullptr, 5), 0);
  // A negative length is refused with 0, as is a null record.
  EXPECT_EQ(save_auth_data(record, -1), 0);
  EXPECT_EQ(load_auth_data(nullptr, 5), 0);
}

TEST_F(Files, FactoryFlagAndUsbMode) {
  EXPECT_EQ(get_lte_ftm_mode(), 0);
  // Only leading digits count: "1\n" reads 1, "7" reads 7, and "" or "x" read 0. Both FTM getters
  // read the same file and agree on every case.
  for (const auto& [text, mode] : {std::pair{"1", 1}, {"1\n", 1}, {"0", 0}, {"", 0}, {"7", 7}, {"x", 0}}) {
    root_.write("/media/ram/iotdebug.ini", text);
    EXPECT_EQ(get_lte_ftm_mode(), mode) << text;
    EXPECT_EQ(get_modem_ftm_mode(), mode) << text;
  }
  root_.write("/media/ram/iotdebug.ini", std::string(16, '0') + "1");  // only 16 bytes count
  EXPECT_EQ(get_lte_ftm_mode(), 0);

  fs::create_directories(root_.path("/etc"));
  // set_usb_debugauth writes "9" for 1 and "12" for 0. For 2 it still answers 1 but leaves the
  // previous "12" in place.
  EXPECT_EQ(set_usb_debugauth(1), 1);
  EXPECT_EQ(root_.read("/etc/mode.cfg"), "9");
  EXPECT_EQ(set_usb_debugauth(0), 1);
  EXPECT_EQ(root_.read("/etc/mode.cfg"), "12");
  EXPECT_EQ(set_usb_debugauth(2), 1);
  EXPECT_EQ(root_.read("/etc/mode.cfg"), "12");
}

TEST_F(Files, TagFiles) {
  const struct {
    const char* file;
    int (*set)(int);
    int (*get)();
  } tags[] = {
      {"/iot/conf/foc.tag", set_foc_status, get_foc_status},
      {"/iot/conf/led.tag", set_led_status, get_led_status},
      {"/iot/conf/btnled.tag", set_bottom_led_status, get_bottom_led_status},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(t.file);
    EXPECT_EQ(t.get(), 0);
    // A value of 5 is stored as "1", so the getter afterwards answers 1, not 5.
    EXPECT_EQ(t.set(5), 1);
    EXPECT_EQ(root_.read(t.file), "1");
    EXPECT_EQ(t.get(), 1);
    EXPECT_EQ(t.set(0), 1);
    EXPECT_EQ(root_.read(t.file), "0");
    EXPECT_EQ(t.get(), 0);
    root_.write(t.file, "");
    EXPECT_EQ(t.get(), 0);
    root_.write(t.file, "123456789");  // eight bytes read
    // The getter parses the first eight bytes of "123456789" as a number, giving 12345678.
    EXPECT_EQ(t.get(), 12345678);
  }
  fs::remove_all(root_.path("/iot/conf"));
  // Without the /iot/conf directory the tag cannot be written and the setter answers 0.
  EXPECT_EQ(set_foc_status(1), 0);
}

TEST_F(Files, PowerReasons) {
  const std::string dir = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/";
  // With neither reason file present, both checks answer -1.
  EXPECT_EQ(check_on_reson(), -1);
  EXPECT_EQ(check_off_reson(), -1);
  root_.write(dir + "on_reason", "32\n");
  root_.write(dir + "off_reason", "");
  EXPECT_EQ(check_on_reson(), 32);
  // An empty off_reason reads 0, which differs from the -1 of a missing file. "32\n" parses to 32.
  EXPECT_EQ(check_off_reson(), 0);
}

TEST_F(Files, ReplaceAndReadSmallFiles) {
  // Long content is written first so the later, shorter "new" shows the file is replaced whole. No
  // tail of the old text remains.
  EXPECT_EQ(rewrite_buf2file("/iot/conf/x.txt", "long old content"), 1);
  EXPECT_EQ(rewrite_buf2file("/iot/conf/x.txt", "new"), 1);
  EXPECT_EQ(root_.read("/iot/conf/x.txt"), "new");
  char buffer[8];
  // read_file2buf answers the number of bytes copied, bounded by the size given. With size 2 only
  // "ne" arrives.
  EXPECT_EQ(read_file2buf("/iot/conf/x.txt", buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "new");
  EXPECT_EQ(read_file2buf("/iot/conf/x.txt", buffer, 2), 2);
  EXPECT_EQ(read_file2buf("/iot/conf/none", buffer, sizeof buffer), 0);
  EXPECT_EQ(read_file2buf(nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(rewrite_buf2file(nullptr, "x"), 0);
  EXPECT_EQ(rewrite_buf2file("/iot/conf/x.txt", nullptr), 0);
  // A path whose directory is missing is refused with 0, and no directory is created for it.
  EXPECT_EQ(rewrite_buf2file("/no/such/dir/x", "x"), 0);
  EXPECT_FALSE(fs::exists("/no/such/dir"));
}

TEST_F(Files, NothingOutsideTheRootWithoutOne) {
  // An empty root makes the calls refuse outright. Even an absolute path under /tmp is neither
  // written nor read.
  telhub::platform::set_root("");
  char out[65];
  EXPECT_EQ(get_so_libiot(out), 0);
  EXPECT_EQ(set_so_libiot("/iot/lib/libTelHub.so"), 0);
  EXPECT_EQ(rewrite_buf2file("/tmp/telhub-should-not-exist", "x"), 0);
  EXPECT_FALSE(fs::exists("/tmp/telhub-should-not-exist"));
  EXPECT_EQ(check_on_reson(), -1);
}

}  // namespace
