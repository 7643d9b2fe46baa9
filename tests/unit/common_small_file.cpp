// The small-file module on its own: a failed replacement leaves the old file,
// a refused in-place write is reported, and the reader stops at its cap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/small_file.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using namespace telhub::common;

// The one operation a test makes fail; the others go to the real ones.
enum class Fail { kNone, kFchmod, kWrite, kFsync, kClose, kRename };
Fail g_fail = Fail::kNone;

const FileOps& failing_ops() {
  static const FileOps ops = [] {
    FileOps o = real_file_ops();
    o.fchmod = [](int fd, mode_t mode) { return g_fail == Fail::kFchmod ? (errno = EPERM, -1) : real_file_ops().fchmod(fd, mode); };
    o.write = [](int fd, const void* bytes, size_t count) -> ssize_t {
      return g_fail == Fail::kWrite ? (errno = EIO, -1) : real_file_ops().write(fd, bytes, count);
    };
    o.fsync = [](int fd) { return g_fail == Fail::kFsync ? (errno = EIO, -1) : real_file_ops().fsync(fd); };
    o.close = [](int fd) {
      const int closed = real_file_ops().close(fd);  // the descriptor goes either way
      return g_fail == Fail::kClose ? (errno = EINVAL, -1) : closed;
    };
    o.rename = [](const char* from, const char* to) {
      return g_fail == Fail::kRename ? (errno = EXDEV, -1) : real_file_ops().rename(from, to);
    };
    return o;
  }();
  return ops;
}

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path("/conf"));
    set_file_ops(&failing_ops());
  }
  void TearDown() override {
    set_file_ops(nullptr);
    g_fail = Fail::kNone;
  }
  std::string real(const char* device_path) const { return root_.path(device_path).string(); }

  TempRoot root_;
};

TEST_F(SmallFile, AFailedReplacementLeavesTheOldFile) {
  const struct {
    const char* name;
    Fail fail;
  } cases[] = {
      {"permissions refused", Fail::kFchmod},
      {"write refused", Fail::kWrite},
      {"flush refused", Fail::kFsync},
      {"close refused", Fail::kClose},
      {"rename refused", Fail::kRename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write("/conf/record", "old record");
    g_fail = c.fail;
    EXPECT_FALSE(replace_whole(real("/conf/record"), std::string_view("a new record")));
    EXPECT_EQ(root_.read("/conf/record"), "old record");
    EXPECT_FALSE(root_.exists("/conf/record.tmp"));
  }
  g_fail = Fail::kNone;
  EXPECT_TRUE(replace_whole(real("/conf/record"), std::string_view("a new record")));
  EXPECT_EQ(root_.read("/conf/record"), "a new record");
  EXPECT_FALSE(replace_whole(real("/missing/record"), std::string_view("x")));
  EXPECT_FALSE(replace_whole("", std::string_view("x")));
}

TEST_F(SmallFile, ReplacementKeepsThePermissionsAndRefusesALinkedTemporary) {
  root_.write("/conf/record", "old");
  ASSERT_EQ(::chmod(real("/conf/record").c_str(), 0640), 0);
  EXPECT_TRUE(replace_whole(real("/conf/record"), std::string_view("new")));
  struct stat st {};
  ASSERT_EQ(::stat(real("/conf/record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link planted under the temporary name is not written through.
  root_.write("/conf/victim", "keep");
  fs::create_symlink(root_.path("/conf/victim"), root_.path("/conf/record.tmp"));
  EXPECT_FALSE(replace_whole(real("/conf/record"), std::string_view("newer")));
  EXPECT_EQ(root_.read("/conf/victim"), "keep");
  EXPECT_EQ(root_.read("/conf/record"), "new");
}

TEST_F(SmallFile, WriteInPlaceReportsARefusal) {
  fs::create_symlink("/dev/full", root_.path("/conf/full"));
  const struct {
    const char* name;
    const char* device_path;
    Fail fail;
    bool written;
  } cases[] = {
      {"written", "/conf/value", Fail::kNone, true},
      {"missing directory", "/missing/value", Fail::kNone, false},
      {"no room at the write", "/conf/full", Fail::kNone, false},
      {"value refused at the write", "/conf/value", Fail::kWrite, false},
      {"value refused at the close", "/conf/value", Fail::kClose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_fail = c.fail;
    EXPECT_EQ(write_in_place(real(c.device_path), std::string_view("1234")), c.written);
  }
  g_fail = Fail::kNone;
  EXPECT_FALSE(root_.exists("/missing"));
  // The file is truncated, not appended to, and written under its own name.
  root_.write("/conf/value", "a longer old value");
  EXPECT_TRUE(write_in_place(real("/conf/value"), std::string_view("7")));
  EXPECT_EQ(root_.read("/conf/value"), "7");
  EXPECT_FALSE(root_.exists("/conf/value.tmp"));
}

TEST_F(SmallFile, CappedReadsOfFiles) {
  root_.write("/conf/ten", "0123456789");
  root_.write("/conf/empty", "");
  const struct {
    const char* device_path;
    size_t cap;
    bool read;
    std::string bytes;
  } cases[] = {
      {"/conf/ten", 4, true, "0123"},
      {"/conf/ten", 10, true, "0123456789"},
      {"/conf/ten", 64, true, "0123456789"},
      {"/conf/ten", 0, true, ""},
      {"/conf/empty", 8, true, ""},
      {"/conf/missing", 8, false, ""},
      {"/conf", 8, false, ""},  // a directory opens but cannot be read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device_path) + " cap " + std::to_string(c.cap));
    // Into a caller's buffer: nothing is stored beyond the cap.
    std::array<char, 80> buffer;
    buffer.fill('X');
    const auto n = read_capped(real(c.device_path), std::span(buffer.data(), c.cap));
    ASSERT_EQ(n.has_value(), c.read);
    if (n) {
      EXPECT_EQ(std::string(buffer.data(), *n), c.bytes);
      EXPECT_EQ(std::string(buffer.data() + c.cap, buffer.size() - c.cap), std::string(buffer.size() - c.cap, 'X'));
    }
    // Into a string.
    const auto text = read_capped(real(c.device_path), c.cap);
    ASSERT_EQ(text.has_value(), c.read);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
  // A file larger than one step of the string reader.
  const std::string big(10000, 'b');
  root_.write("/conf/big", big);
  EXPECT_EQ(read_capped(real("/conf/big"), 10000), big);
  EXPECT_EQ(read_capped(real("/conf/big"), 9999), big.substr(0, 9999));
  EXPECT_EQ(read_capped(real("/conf/big"), 20000), big);
}

// A pipe gives up what is read from it: whatever the reader took beyond its
// cap would be missing for the next reader.
TEST_F(SmallFile, CappedReadsTakeNothingBeyondTheCap) {
  const fs::path fifo = root_.path("/conf/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for both directions, so that the reader's open does not wait.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abcdefgh", 8), 8);

  char buffer[3];
  const auto n = read_capped(fifo.string(), std::span(buffer));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer, *n), "abc");
  EXPECT_EQ(read_capped(fifo.string(), 2), "de");

  char rest[16];
  const ssize_t left = ::read(fd, rest, sizeof rest);
  EXPECT_EQ(std::string(rest, left > 0 ? static_cast<size_t>(left) : 0), "fgh");
  ::close(fd);
}

}  // namespace
