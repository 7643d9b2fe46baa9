// Byte order, bit reversal, hex text, shell commands, small files,
// boot-loader versions and the IMEI number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using telhub::test::TempRoot;

class Helpers : public ::testing::Test {
 protected:
  // The file helpers in these tests resolve their paths under this temporary root.
  void SetUp() override { telhub::platform::set_root(root_.root().string()); }
  TempRoot root_;
};

TEST(ByteOrder, BigEndianOnTheWire) {
  const bool big = std::endian::native == std::endian::big;
  // checkCPUenDian reports 1 on a big-endian host and 0 otherwise; checkCPUendian must agree with
  // it.
  EXPECT_EQ(checkCPUenDian(), big ? 1 : 0);
  EXPECT_EQ(checkCPUendian(), checkCPUenDian());
  const uint32_t word = 0x11223344;
  const uint16_t half = 0xA1B2;
  uint8_t wire[4];
  const uint32_t be = m_htonL(word);
  // Copying the converted word out as bytes shows the most significant byte first, whatever the
  // host order.
  std::memcpy(wire, &be, 4);
  EXPECT_EQ(wire[0], 0x11);
  EXPECT_EQ(wire[3], 0x44);
  const uint16_t be16 = m_htons(half);
  std::memcpy(wire, &be16, 2);
  EXPECT_EQ(wire[0], 0xA1);
  EXPECT_EQ(wire[1], 0xB2);
  // Each conversion, in either direction, gives the same big-endian value, and applying it twice
  // restores the input, since a byte swap is its own inverse.
  for (uint32_t (*f)(uint32_t) : {m_htonL, m_ntohL, m_htonl, m_ntohl}) {
    EXPECT_EQ(f(word), be);
    EXPECT_EQ(f(f(word)), word);
  }
  for (uint16_t (*f)(uint16_t) : {m_htonS, m_ntohS, m_htons, m_ntohs}) {
    EXPECT_EQ(f(half), be16);
    EXPECT_EQ(f(f(half)), half);
  }
}

TEST(Bits, ReversalOfBytesAndHalfWords) {
  struct Case8 {
    uint8_t in, out;
  };
  // Bit reversal by example: 0x12 is 00010010, which reversed is 01001000 = 0x48; 0xA5 reads the
  // same reversed.
  for (const Case8 c : {Case8{0x01, 0x80}, Case8{0xF0, 0x0F}, Case8{0xA5, 0xA5}, Case8{0x12, 0x48}, Case8{0, 0}}) {
    uint8_t a = 0, b = 0;
    InvertUINT8(&a, &c.in);
    InvertUint8(&b, &c.in);
    EXPECT_EQ(a, c.out) << int(c.in);
    EXPECT_EQ(b, c.out) << int(c.in);
  }
  struct Case16 {
    uint16_t in, out;
  };
  // 0x1234 = 0001 0010 0011 0100, which reversed is 0010 1100 0100 1000 = 0x2C48.
  for (const Case16 c : {Case16{0x0001, 0x8000}, Case16{0x1234, 0x2C48}, Case16{0xFF00, 0x00FF}}) {
    uint16_t a = 0, b = 0;
    InvertUINT16(&a, &c.in);
    InvertUint16(&b, &c.in);
    EXPECT_EQ(a, c.out) << c.in;
    EXPECT_EQ(b, c.out) << c.in;
  }
  // The InvertUINT forms accept null pointers without crashing.
  InvertUINT8(nullptr, nullptr);
  InvertUINT16(nullptr, nullptr);
  CaptureStdout();
  check_int_SIZE();
  check_int_size();
  // Both size checks print the same line, ended by a carriage return with no newline.
  EXPECT_EQ(GetCapturedStdout(), "check_int_size is ok\rcheck_int_size is ok\r");
}

TEST(HexText, SixteenBytesBothWays) {
  const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Upper- and lowercase hex both decode, and text past the 32nd character is not read.
  for (const char* text : {"00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                           "00112233445566778899aabbccddeeff trailing text is not read"}) {
    uint8_t out[16] = {};
    EXPECT_EQ(encode_32to16(text, out), 1) << text;
    EXPECT_EQ(std::memcmp(out, expected, 16), 0) << text;
  }
  char text[33];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(decode_16to32(expected, text), 1);
  // decode_16to32 writes exactly 32 lowercase characters.
  EXPECT_EQ(std::string(text, 32), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(text[32], '#');  // no terminator

  // Rejected: only 16 characters, a non-hex character as the first or second digit of a pair, a
  // space inside, and an empty string.
  for (const char* bad : {"0011223344556677", "g0112233445566778899aabbccddeeff", "0g112233445566778899aabbccddeeff",
                          "00112233445566778899aabbccddee f", ""}) {
    uint8_t out[16];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(encode_32to16(bad, out), 0) << bad;
    // On failure the output keeps its filler, so the input is checked before any byte is written.
    EXPECT_EQ(out[0], 0x5A) << bad;  // untouched
  }
  EXPECT_EQ(encode_32to16(nullptr, nullptr), 0);
  EXPECT_EQ(decode_16to32(nullptr, text), 0);
}

TEST(Shell, ExitStatusDecides) {
  struct Case {
    const char* command;
    int result;
    const char* printed;
  };
  // status is the raw wait status: exit code n appears as n × 256, so exit 1 gives 256 and exit 3
  // gives 768, while a shell killed by signal 9 shows 9.
  const Case cases[] = {
      {"true", 1, ""},
      {"exit 1", 0, "shell cmd fail, cmd:exit 1,status:256\n"},
      {"exit 3", 0, "shell cmd fail, cmd:exit 3,status:768\n"},
      {"kill -9 $$", 0, "shell cmd fail, cmd:kill -9 $$,status:9\n"},
      // Much more output than is read: drained, so the exit status stays 0.
      {"seq 1 200000", 1, ""},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    EXPECT_EQ(execute_cmd_ignore_output(c.command), c.result) << c.command;
    const std::string out = GetCapturedStdout();
    if (*c.printed) EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    else EXPECT_EQ(out, "") << c.command;
  }
  EXPECT_EQ(execute_cmd_ignore_output(nullptr), 0);
  int status = -1;
  // execute_cmd returns 0 for a nonzero exit yet still stores the status, 2 × 256 = 512; a null
  // status pointer is allowed, and a null command returns -1.
  EXPECT_EQ(execute_cmd("exit 2", &status, nullptr, 0), 0);
  EXPECT_EQ(status, 512);
  EXPECT_EQ(execute_cmd("exit 2", nullptr, nullptr, 0), 0);
  EXPECT_EQ(execute_cmd(nullptr, &status, nullptr, 0), -1);
}

TEST(Shell, OutputIsCutToTheBuffer) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // An 8-byte buffer keeps seven characters and the terminator.
  EXPECT_EQ(execute_cmd_with_output("printf 0123456789", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "0123456");
  char wide[32];
  std::memset(wide, 'x', sizeof wide);
  EXPECT_EQ(execute_cmd_with_output("printf 'hi\\n'", wide, sizeof wide), 1);
  EXPECT_STREQ(wide, "hi\n");
  // Only the start of a long output is kept.
  EXPECT_EQ(execute_cmd_with_output("seq 1 200000", wide, sizeof wide), 1);
  EXPECT_EQ(std::string(wide, 6), "1\n2\n3\n");
  CaptureStdout();
  EXPECT_EQ(execute_cmd_with_output("echo out; exit 4", wide, sizeof wide), 0);
  GetCapturedStdout();
  // A failing command still hands back its output, though the result is 0.
  EXPECT_STREQ(wide, "out\n");
  EXPECT_EQ(execute_cmd_with_output("true", wide, 0), 1);  // no room: nothing stored
}

// A command that leaves a background child holding its output open returns
// once its shell has ended, with what the shell printed; a child that never
// lets go would otherwise hold the caller for ever.
TEST_F(Helpers, BackgroundChildDoesNotHoldTheCaller) {
  // The shell writes the background sleep's pid here so that it can be killed afterwards rather
  // than left running.
  const fs::path pid_file = root_.root() / "background.pid";
  const std::string command = "sleep 300 & echo $! > " + pid_file.string() + "; echo done";
  int result = -1;
  char out[64];
  const int status = telhub::test::run_in_child(
      [&] {
        // result and out live only in the child; the exit code, 0 or 10, tells the parent whether
        // the call returned 1 with the shell's own output.
        result = execute_cmd_with_output(command.c_str(), out, sizeof out);
        ::_exit(result == 1 && std::string(out) == "done\n" ? 0 : 10);
      },
      std::chrono::seconds(30));
  const std::string pid = telhub::test::read_file(pid_file);
  // Kills the leftover sleep whether or not the check passed.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The command inherits no descriptor of the service, even one opened
// without close-on-exec (by a library, say).
TEST_F(Helpers, CommandsInheritNoDescriptors) {
  // Opened without O_CLOEXEC, so only the command runner itself can keep this descriptor from the
  // shell.
  const int fd = ::open(root_.root().c_str(), O_RDONLY | O_DIRECTORY);
  // Descriptors 0 to 2 are the standard streams, so the check needs one above them.
  ASSERT_GE(fd, 3);
  // The shell looks the number up in its own /proc/self/fd and prints which case holds.
  const std::string command = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean";
  char out[16];
  EXPECT_EQ(execute_cmd_with_output(command.c_str(), out, sizeof out), 1);
  EXPECT_STREQ(out, "clean\n");
  ::close(fd);
}

TEST_F(Helpers, ProcessLookup) {
  CaptureStdout();
  // get_process_id returns 1 when the pipeline shown in the log finds a match, and ps lists
  // itself.
  EXPECT_EQ(get_process_id("ps"), 1);  // ps sees itself
  EXPECT_EQ(get_process_id("no_such_process_9f3c"), 0);
  const std::string marker = (root_.root() / "injected").string();
  // Names with shell syntax, an empty name and a 60-character name all return 0; the marker file
  // would exist if any of them had run as a command.
  for (const std::string& name : {"x; touch " + marker, "$(touch " + marker + ")", std::string(""),
                                  std::string(60, 'a')}) {
    EXPECT_EQ(get_process_id(name.c_str()), 0) << name;
  }
  EXPECT_EQ(get_process_id(nullptr), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("get_process_id"), std::string::npos);
  EXPECT_NE(out.find("cmd:ps |grep ps | grep -v \"grep\"|awk '{print $1}'\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Uptime, ReadFromProc) {
  int64_t seconds = -1;
  EXPECT_EQ(get_system_uptime(&seconds), 1);
  EXPECT_GE(seconds, 0);
  EXPECT_EQ(get_system_uptime(nullptr), 0);
  sys_reboot_flag = 0;
  // set_reboot_flag raises sys_reboot_flag and stores an uptime no smaller than the one read just
  // before.
  EXPECT_EQ(set_reboot_flag(), 1);
  EXPECT_EQ(sys_reboot_flag.load(), 1);
  EXPECT_GE(up_time.load(), seconds);
}

TEST_F(Helpers, FileChecks) {
  root_.write("/iot/conf/empty", "");
  root_.write("/iot/conf/one", "1");
  fs::create_directories(root_.path("/iot/conf/dir"));
  struct Case {
    const char* path;
    int exists;
    int empty;
  };
  // check_file_empty returns 1 for a file with content, 0 for an empty or missing one, and -1 when
  // reading fails.
  const Case cases[] = {
      {"/iot/conf/missing", 0, 0},
      {"/iot/conf/empty", 1, 0},
      {"/iot/conf/one", 1, 1},
      {"/iot/conf/dir", 1, -1},  // opens, but cannot be read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_file_exist(c.path), c.exists) << c.path;
    EXPECT_EQ(check_file_empty(c.path), c.empty) << c.path;
  }
  EXPECT_EQ(check_file_exist(nullptr), 0);
  EXPECT_EQ(check_file_empty(nullptr), 0);
}

TEST_F(Helpers, RemovingFiles) {
  root_.write("/iot/conf/a", "x");
  root_.write("/iot/conf/b", "x");
  root_.write("/iot/conf/full/f", "x");
  CaptureStdout();
  EXPECT_EQ(remove_file("/iot/conf/a"), 1);
  EXPECT_EQ(system_remove_file("/iot/conf/b"), 1);
  // A second removal fails and logs that the file does not exist; a non-empty directory is not
  // removed and its file stays.
  EXPECT_EQ(remove_file("/iot/conf/a"), 0);
  EXPECT_EQ(system_remove_file("/iot/conf/b"), 0);
  EXPECT_EQ(remove_file("/iot/conf/full"), 0);
  EXPECT_EQ(remove_file(nullptr), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_FALSE(root_.exists("/iot/conf/a"));
  EXPECT_FALSE(root_.exists("/iot/conf/b"));
  EXPECT_TRUE(root_.exists("/iot/conf/full/f"));
  EXPECT_NE(out.find("/remove_file:/iot/conf/a does not exist!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/system_remove_file:/iot/conf/b does not exist!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/remove_file:/iot/conf/full delete failed!\n"), std::string::npos) << out;
}

TEST_F(Helpers, WholeFileBuffers) {
  fs::create_directories(root_.path("/iot/conf"));
  // set_file_buf formats like printf and creates the file; the second call truncates it.
  EXPECT_EQ(set_file_buf("/iot/conf/foc.tag", "%d", 1234567), 1);
  EXPECT_EQ(root_.read("/iot/conf/foc.tag"), "1234567");
  EXPECT_EQ(set_file_buf("/iot/conf/foc.tag", "%d\n", 0), 1);  // replaces, not appends
  EXPECT_EQ(root_.read("/iot/conf/foc.tag"), "0\n");

  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // Returns the bytes read; with room left over the text is terminated, which the x-filled buffer
  // would otherwise expose.
  EXPECT_EQ(get_file_buf("/iot/conf/foc.tag", buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "0\n");
  root_.write("/iot/conf/long", std::string("0123456789\0abc", 14));
  // A longer file fills all 8 bytes and leaves no terminator.
  EXPECT_EQ(get_file_buf("/iot/conf/long", buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer, 8), "01234567");

  // A missing file, a zero size and a null buffer each return 0, as does a write into a directory
  // that does not exist.
  EXPECT_EQ(get_file_buf("/iot/conf/missing", buffer, sizeof buffer), 0);
  EXPECT_EQ(get_file_buf("/iot/conf/long", buffer, 0), 0);
  EXPECT_EQ(get_file_buf("/iot/conf/long", nullptr, 8), 0);
  EXPECT_EQ(set_file_buf("/no/such/dir/file", "%d", 1), 0);
  // A write the file refuses is reported.
  fs::create_directories(root_.path("/sys"));
  // Writes to /dev/full fail with no space left, so set_file_buf must see the failure when the
  // data is written or flushed.
  fs::create_symlink("/dev/full", root_.path("/sys/full"));
  EXPECT_EQ(set_file_buf("/sys/full", "%s", "x"), 0);
}

TEST_F(Helpers, BootVersion) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* version;
  };
  // The fallback string is used when the file is missing or shorter than 11 bytes; otherwise the
  // text up to the first newline or carriage return is kept, at most 24 bytes, and a leading
  // newline leaves it empty. The result is the stored length.
  const Case cases[] = {
      {nullptr, "RQ410-V0000-20190909"},
      {"RQ410-V1", "RQ410-V0000-20190909"},                  // fewer than 11 bytes
      {"RQ410-V1234-20220101\nmore text!", "RQ410-V1234-20220101"},
      {"RQ410-V1234-20220101xxxxxxxxxx", "RQ410-V1234-20220101xxxx"},  // 30 bytes: the first 24
      {"RQ410-V12\r\n3456789012345", "RQ410-V12"},
      {"\nRQ410-V1234-20220101", ""},
  };
  for (const Case& c : cases) {
    fs::remove(root_.path("/proc/boot_version"));
    if (c.content != nullptr) root_.write("/proc/boot_version", c.content);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(get_bootversion(buffer), static_cast<int>(std::strlen(c.version))) << c.version;
    EXPECT_STREQ(buffer, c.version);
  }
  EXPECT_EQ(get_bootversion(nullptr), 0);
}

TEST_F(Helpers, SecondaryBootLoaderVersion) {
  const std::string fingerprint("\x38\x67\x08\x72\xe6\xf8\xbb\xfa\x00\x23\xf7\x3c\xad\x72\x97\xe4", 16);
  // 14392 bytes of 0xFF place the 32-byte window that get_sblversion reads at that offset.
  const std::string before(14392, '\xff');
  struct Case {
    std::string flash;
    int result;
    const char* version;
  };
  // The fingerprint followed by 16 zeros gives the V1 string, 32 zeros give the V0 string, and an
  // image ending before offset plus 32 bytes gives 0 and an empty buffer; bytes after the window
  // are ignored.
  const Case cases[] = {
      {before + fingerprint + std::string(16, '\0'), 20, "RQ410-sblV1-20211220"},
      {before + fingerprint + std::string(16, '\0') + "tail", 20, "RQ410-sblV1-20211220"},
      {before + std::string(32, '\0'), 20, "RQ410-sblV0-20190909"},
      {before + fingerprint + std::string(15, '\0'), 0, ""},  // one byte short
      {std::string(100, '\0'), 0, ""},
  };
  mLogInit(0, 0);
  for (const Case& c : cases) {
    root_.write("/dev/mtd0", c.flash);
    char buffer[32] = "";
    EXPECT_EQ(get_sblversion(buffer), c.result) << c.flash.size();
    EXPECT_STREQ(buffer, c.version);
  }
  fs::remove(root_.path("/dev/mtd0"));
  char buffer[32] = "";
  // Without the device file, and for a null buffer, the result is 0.
  EXPECT_EQ(get_sblversion(buffer), 0);
  EXPECT_EQ(get_sblversion(nullptr), 0);
  mLogInit(0, 1);
}

TEST(Imei, StoredFromTheSdkCommand) {
  CaptureStdout();
  // The SDK command set_imei_ followed by digits stores the number, which getimei and gimei both
  // read back.
  execute_command("set_imei_864475040000123");
  EXPECT_EQ(getimei(), 864475040000123LL);
  EXPECT_EQ(gimei.load(), 864475040000123LL);
  // With no digits after set_imei the stored number stays, and it stays for each rejected input
  // below as well, including 23 digits that overflow a 64-bit integer.
  execute_command("set_imei");  // nothing behind it
  EXPECT_EQ(set_imei(nullptr), 0);
  EXPECT_EQ(set_imei("not a number"), 0);
  EXPECT_EQ(set_imei(""), 0);
  EXPECT_EQ(set_imei("99999999999999999999999"), 0);  // does not fit
  EXPECT_EQ(getimei(), 864475040000123LL);
  EXPECT_EQ(set_imei("354000000000001"), 1);
  EXPECT_EQ(getimei(), 354000000000001LL);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("imei --------- [864475040000123] ------[864475040000123]-\r\n"), std::string::npos) << out;
}

TEST(DeviceRoot, WithoutARootNoFileIsTouched) {
  // The root in use before this test is saved so it can be put back at the end.
  const std::string saved = telhub::platform::root();
  const bool configured = telhub::platform::root_configured();
  // With an empty root every helper refuses, so no path on the real file system is opened, created
  // or removed.
  telhub::platform::set_root("");
  char buffer[8];
  CaptureStdout();
  EXPECT_EQ(check_file_exist("/"), 0);
  EXPECT_EQ(get_file_buf("/etc/hostname", buffer, sizeof buffer), 0);
  EXPECT_EQ(set_file_buf("/tmp/telhub-never-written", "x"), 0);
  EXPECT_EQ(remove_file("/tmp"), 0);
  EXPECT_EQ(get_free_size(), 0u);
  EXPECT_EQ(iot_mkdirs("/tmp/telhub-never-made"), -1);
  GetCapturedStdout();
  EXPECT_FALSE(fs::exists("/tmp/telhub-never-written"));
  EXPECT_FALSE(fs::exists("/tmp/telhub-never-made"));
  // Restores the saved root only when one was configured before.
  telhub::platform::set_root(configured ? saved : "");
}

}  // namespace
