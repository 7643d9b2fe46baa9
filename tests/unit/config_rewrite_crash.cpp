// A process killed in the middle of replacing the configuration or the library
// choice leaves the old file or the new one, whole, never a torn or empty one;
// and a replacement reaches storage in the order that makes this true.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/small_file.hpp"
#include "common/zavo_system.hpp"
#include "config/iot_config.hpp"
#include "config_fixture.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::common::FileOps;
using telhub::common::real_file_ops;
using telhub::common::set_file_ops;

// Returns false when fstat fails as well, so cut_fsync treats a descriptor it cannot inspect as a
// file flush rather than a directory flush.
bool is_directory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Cuts: the process dies inside one operation of a replacement ------------

enum class Cut { kNone, kFirstWrite, kHalfWritten, kFileSync, kRename, kDirectorySync };

// The operation at which the current process kills itself; kNone lets every operation through.
// Only run_cut sets it, inside the child, so the test process keeps kNone.
std::atomic<Cut> g_cut{Cut::kNone};

// SIGKILL cannot be caught or ignored, so the process stops right there: no destructors, atexit
// handlers or buffered output run, and the files are left as the cut found them.
void die_at(Cut cut) {
  if (g_cut.load() == cut) ::raise(SIGKILL);
}

// Because the process dies, only the first write ever reaches a cut. With kHalfWritten, a
// 4000-byte first write leaves exactly 2000 bytes on disk before the kill.
ssize_t cut_write(int fd, const void* bytes, size_t count) {
  die_at(Cut::kFirstWrite);
  if (g_cut.load() == Cut::kHalfWritten) {
    real_file_ops().write(fd, bytes, count / 2);
    ::raise(SIGKILL);
  }
  return real_file_ops().write(fd, bytes, count);
}

// Telling a directory from a file matters here. kFileSync must strike at the flush of the written
// file, while kDirectorySync must strike only at the directory flush that follows the rename.
int cut_fsync(int fd) {
  die_at(is_directory(fd) ? Cut::kDirectorySync : Cut::kFileSync);
  return real_file_ops().fsync(fd);
}

int cut_rename(const char* from, const char* to) {
  die_at(Cut::kRename);
  return real_file_ops().rename(from, to);
}

// Only write, fsync and rename are replaced, and open and close stay real. The table is a
// function-local static, built once, so the pointer handed to set_file_ops stays valid for the
// rest of the process.
const FileOps& cutting_ops() {
  static const FileOps ops = [] {
    FileOps o = real_file_ops();
    o.write = cut_write;
    o.fsync = cut_fsync;
    o.rename = cut_rename;
    return o;
  }();
  return ops;
}

// replaced says whether the target must hold the new text once the child has died at this cut.
struct CutCase {
  const char* name;
  Cut cut;
  bool replaced;
};

// Only the cut at the directory flush and the uncut run expect the new text, because the rename
// has already happened by then. Every earlier cut must leave the old file. Entry 5 is the uncut
// case that the follow-up runs use.
constexpr CutCase kCuts[] = {
    {"before the first byte", Cut::kFirstWrite, false},
    {"half written", Cut::kHalfWritten, false},
    {"before the flush", Cut::kFileSync, false},
    {"before the rename", Cut::kRename, false},
    {"before the directory flush", Cut::kDirectorySync, true},
    {"no cut", Cut::kNone, true},
};

// Runs write in a child that dies at the cut; returns its wait status.
int run_cut(const TempRoot& root, const CutCase& cut, void (*write)()) {
  // Exit code 99 marks a failed chdir, kept apart from 98 and 97, which the write bodies use. The
  // chdir lets the relative path "iot/conf/iot.ini" resolve inside the temporary root.
  return run_in_child([&] {
    if (::chdir(root.root().c_str()) != 0) ::_exit(99);
    telhub::platform::set_root(root.root().string());
    // The cut is chosen before the cutting ops are installed, so no wrapped call sees a stale cut.
    g_cut = cut.cut;
    set_file_ops(&cutting_ops());
    write();
  });
}

// A cut run must end by SIGKILL: if the code under test never reaches the cut operation, the child
// exits normally and this check fails. The uncut run must exit with status 0.
void expect_status(int status, const CutCase& cut) {
  if (cut.cut == Cut::kNone) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

// The 400 extra lines, such as "Key3 = 21", make the file large enough that a half write leaves a
// visibly truncated file.
std::string big_config(const char* sleep) {
  std::string text = "[IotCfg]\nSleepInterval = " + std::string(sleep) + " ; seconds\n";
  for (int i = 0; i < 400; ++i) text += "Key" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
  return text;
}

// Each cut gets a fresh root holding the old text. Exit code 98 means the load failed and 97 means
// the setter failed.
TEST(RewriteCrash, ConfigurationIsOldOrNewAfterEveryCut) {
  const std::string before = big_config("300");
  const std::string after = big_config("120");
  for (const CutCase& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    TempRoot root;
    root.write("/iot/conf/iot.ini", before);
    const int status = run_cut(root, cut, [] {
      if (iniFileLoad("iot/conf/iot.ini") != 1) ::_exit(98);
      if (iniSetString("IotCfg", "SleepInterval", "120") != 1) ::_exit(97);
    });
    expect_status(status, cut);
    // Anything but the whole old or the whole new text, such as a truncated or empty file, fails
    // here.
    EXPECT_EQ(root.read("/iot/conf/iot.ini"), cut.replaced ? after : before);

    // The next start reads a whole file and can write again over any leftover.
    const int again = run_cut(root, kCuts[5], [] {
      // This second, uncut run starts from whatever the killed child left behind, possibly
      // including a half-written temporary file.
      if (iniFileLoad("iot/conf/iot.ini") != 1) ::_exit(98);
      if (iniSetString("IotCfg", "SleepInterval", "60") != 1) ::_exit(97);
    });
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    // Only SleepInterval changes, from 120 or 300 to 60. The 400 other lines must come through
    // untouched.
    EXPECT_EQ(root.read("/iot/conf/iot.ini"), big_config("60"));
    // After a clean replacement no temporary may remain beside the target, whether it was left
    // there by the earlier cut or created by this run.
    EXPECT_FALSE(root.exists("/iot/conf/iot.ini.tmp"));
  }
}

// The library choice file holds nothing but the path, with no section, so the old and new texts
// are the whole file.
TEST(RewriteCrash, LibraryChoiceIsOldOrNewAfterEveryCut) {
  for (const CutCase& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    TempRoot root;
    root.write("/iot/conf/libiot.ini", "/iot/lib/libTelHub.so");
    const int status = run_cut(root, cut, [] {
      if (set_so_libiot("/iot/lib/libTelHubEx.so") != 1) ::_exit(97);
    });
    expect_status(status, cut);
    EXPECT_EQ(root.read("/iot/conf/libiot.ini"), cut.replaced ? "/iot/lib/libTelHubEx.so" : "/iot/lib/libTelHub.so");
  }
}

// ---- The order of the operations, as the file system sees it -------------------

struct Op {
  enum Kind { kOpen, kWrite, kFsync, kClose, kRename } kind;
  int fd = -1;
  std::string path{};  // opened, or renamed from
  std::string to{};    // renamed to
  size_t bytes = 0;  // written
  bool directory = false;
  // Taken at flush time, so the check can later tell which file a descriptor flushed even after
  // the rename has moved names around.
  ino_t inode = 0;  // of what an fsync flushed
};

// The wrappers append to g_recorded under this mutex, and recorded copies it under the same lock.
std::mutex g_ops_mutex;
std::vector<Op> g_recorded;

void record(Op op) {
  std::lock_guard lock(g_ops_mutex);
  g_recorded.push_back(std::move(op));
}

// Failed opens are not recorded, so only valid descriptors enter the descriptor-to-path map.
int rec_open(const char* path, int flags, mode_t mode) {
  const int fd = real_file_ops().open(path, flags, mode);
  if (fd >= 0) record({.kind = Op::kOpen, .fd = fd, .path = path});
  return fd;
}
// The bytes actually written are recorded, with an error counted as 0, so the size check sums what
// reached the file and not what was asked for.
ssize_t rec_write(int fd, const void* bytes, size_t count) {
  const ssize_t n = real_file_ops().write(fd, bytes, count);
  record({.kind = Op::kWrite, .fd = fd, .bytes = n > 0 ? static_cast<size_t>(n) : 0});
  return n;
}
// The descriptor is inspected before the flush. If fstat fails, st stays zeroed, which records a
// file flush with inode 0.
int rec_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  record({.kind = Op::kFsync, .fd = fd, .directory = S_ISDIR(st.st_mode), .inode = st.st_ino});
  return real_file_ops().fsync(fd);
}
// Recorded before the real close, so the entry exists even when close fails.
int rec_close(int fd) {
  record({.kind = Op::kClose, .fd = fd});
  return real_file_ops().close(fd);
}
// Recorded before the real rename and whatever its result, with the paths exactly as the code
// passed them.
int rec_rename(const char* from, const char* to) {
  record({.kind = Op::kRename, .path = from, .to = to});
  return real_file_ops().rename(from, to);
}

// Records the file operations of body.
std::vector<Op> recorded(const std::function<void()>& body) {
  // A static table, like cutting_ops, that records each of the five operations before or after
  // passing it to the real one.
  static const FileOps ops = [] {
    FileOps o = real_file_ops();
    o.open = rec_open;
    o.write = rec_write;
    o.fsync = rec_fsync;
    o.close = rec_close;
    o.rename = rec_rename;
    return o;
  }();
  // Cleared before the recording ops are installed, so only body's operations are returned.
  g_recorded.clear();
  set_file_ops(&ops);
  body();
  set_file_ops(nullptr);
  std::lock_guard lock(g_ops_mutex);
  // A copy is returned under the lock.
  return g_recorded;
}

// Makes paths opened relative to the working directory and paths built from the root comparable,
// by resolving dots and existing symlinks.
fs::path absolute(const std::string& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Yields 0 when stat fails, for example when the path does not exist.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The operations replace target whole: every byte goes to a temporary file,
// which is flushed and closed, then renamed over target; then the directory is
// flushed.
void expect_replaced_whole(const std::vector<Op>& ops, const fs::path& target, size_t size) {
  // Updated at every open, so a descriptor number reused after a close maps to its newest path.
  std::map<int, std::string> opened;  // descriptor -> path, as of each point
  size_t written = 0;
  std::string written_to;
  // -1 means the step was not seen. The ASSERTs below rule these out before the order checks
  // compare them.
  ptrdiff_t last_write = -1, file_sync = -1, file_close = -1, rename = -1, dir_sync = -1;
  int temp_fd = -1;
  for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(ops.size()); ++i) {
    const Op& op = ops[static_cast<size_t>(i)];
    switch (op.kind) {
      case Op::kOpen:
        opened[op.fd] = op.path;
        break;
      case Op::kWrite:
        // Every write of one replacement must go to the same file. The last descriptor written is
        // taken as the temporary's.
        EXPECT_TRUE(written_to.empty() || written_to == opened[op.fd]) << "writes to two files";
        written_to = opened[op.fd];
        temp_fd = op.fd;
        written += op.bytes;
        last_write = i;
        break;
      case Op::kFsync:
        // Only the first flush of the written file counts.
        if (!op.directory && op.fd == temp_fd && file_sync < 0) file_sync = i;
        // Only a directory flush after the rename counts, and only for the target's own directory,
        // compared by inode. A later matching flush overwrites an earlier one.
        if (op.directory && rename >= 0 && op.inode == inode_of(target.parent_path())) dir_sync = i;
        break;
      case Op::kClose:
        // A close of that descriptor before its flush is ignored. The first close after the flush
        // is the one that must precede the rename.
        if (op.fd == temp_fd && file_close < 0 && file_sync >= 0) file_close = i;
        break;
      case Op::kRename:
        // Renames to other paths are ignored. Only the one onto the target is checked.
        if (absolute(op.to) == target) {
          rename = i;
          EXPECT_EQ(op.path, written_to) << "the written file is the one renamed";
        }
        break;
    }
  }
  EXPECT_EQ(written, size);
  ASSERT_FALSE(written_to.empty()) << "nothing written";
  EXPECT_NE(absolute(written_to), target) << "written in place";
  EXPECT_EQ(absolute(written_to).parent_path(), target.parent_path()) << "the temporary lies beside the target";
  ASSERT_GE(file_sync, 0) << "the temporary file is never flushed";
  ASSERT_GE(rename, 0) << "never renamed over the target";
  ASSERT_GE(dir_sync, 0) << "the directory is never flushed after the rename";
  // The required order is: last write, flush of the file, close, rename, then directory flush.
  EXPECT_LT(last_write, file_sync);
  EXPECT_LT(file_sync, file_close);
  EXPECT_LT(file_close, rename);
  EXPECT_LT(rename, dir_sync);
  // The flushed descriptor is the file that now stands under the target's name.
  EXPECT_EQ(ops[static_cast<size_t>(file_sync)].inode, inode_of(target));
}

// The operations write target in place: opened under its own name, no rename.
void expect_written_in_place(const std::vector<Op>& ops, const fs::path& target, size_t size) {
  // Writes must all go to descriptors opened under the target's own name, and any rename fails the
  // check.
  std::map<int, std::string> opened;
  size_t written = 0;
  for (const Op& op : ops) {
    if (op.kind == Op::kOpen) opened[op.fd] = op.path;
    if (op.kind == Op::kWrite) {
      EXPECT_EQ(absolute(opened[op.fd]), target);
      written += op.bytes;
    }
    EXPECT_NE(op.kind, Op::kRename);
  }
  EXPECT_EQ(written, size);
}

using RewriteOrder = ConfigTest;

// Each size is the whole new file. For example, the setting leaves "[IotCfg]\n" (9 bytes) plus
// "SleepInterval = 120\n" (20 bytes), 29 in all, and the library choice leaves the 23-byte path
// itself.
TEST_F(RewriteOrder, RecordsSettingsAndTagFilesAreReplacedWhole) {
  load("[IotCfg]\nSleepInterval = 300\n");
  // The USB mode file lies under /etc, which the fixture's root does not otherwise hold.
  fs::create_directories(root_.path("/etc"));
  // save_auth_data reports the number of bytes it saved, so comparing it with 5 turns success into
  // 1 like the other writers.
  const uint8_t record[5] = {1, 2, 3, 4, 5};
  const struct {
    const char* name;
    std::string target;  // device path
    std::function<int()> write;
    size_t size;
  } writers[] = {
      {"setting", kIni, [] { return iniSetString("IotCfg", "SleepInterval", "120"); }, 29},
      {"library choice", "/iot/conf/libiot.ini", [] { return set_so_libiot("/iot/lib/libTelHubEx.so"); }, 23},
      {"authorisation record", "/iot/conf/auth.bin", [&] { return save_auth_data(record, sizeof record) == 5; }, 5},
      {"tag file", "/iot/conf/led.tag", [] { return set_led_status(1); }, 1},
      {"USB mode", "/etc/mode.cfg", [] { return set_usb_debugauth(0); }, 2},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    int result = 0;
    const std::vector<Op> ops = recorded([&] { result = w.write(); });
    EXPECT_EQ(result, 1);
    expect_replaced_whole(ops, absolute(root_.path(w.target)), w.size);
    EXPECT_EQ(root_.read(w.target).size(), w.size);
  }
}

// Unlike the files above, these two writers open the target itself, with no temporary and no
// rename.
TEST_F(RewriteOrder, ControlFilesAreWrittenInPlace) {
  const struct {
    const char* name;
    const char* target;
    std::function<int()> write;
    size_t size;
  } writers[] = {
      {"rewrite_buf2file", "/iot/conf/x.txt", [] { return rewrite_buf2file("/iot/conf/x.txt", "abc"); }, 3},
      {"set_file_buf", "/iot/conf/value", [] { return set_file_buf("/iot/conf/value", "%d", 12); }, 2},
  };
  // Nothing is loaded in this test, so the directory has to be made by hand.
  fs::create_directories(root_.path("/iot/conf"));
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    int result = 0;
    const std::vector<Op> ops = recorded([&] { result = w.write(); });
    EXPECT_EQ(result, 1);
    expect_written_in_place(ops, absolute(root_.path(w.target)), w.size);
  }
}

}  // namespace
