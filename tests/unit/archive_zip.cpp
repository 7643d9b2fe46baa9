// Log archives and the zip layer, checked with Python's zipfile and unzip:
// a day directory packed (the 64-file limit, links and subdirectories left
// out), single files, unpacking, and hostile archives refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/rq410_zip.hpp"
#include "archive/zip.hpp"
#include "common/zavo_common.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A command's standard output and exit status.
struct Ran {
  // Everything the command printed, its error output included.
  std::string out;
  // The raw pclose status, 0 for a clean exit, or -1 when popen itself fails.
  int status;
};

Ran run(const std::string& command) {
  Ran r{"", -1};
  // 2>&1 merges the command's error output into what is read back.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

// Single quotes keep spaces in temporary paths from splitting the shell argument.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// testzip's verdict, then the entry names, one a line.
std::string python_view(const fs::path& zip) {
  // testzip() prints None when every entry's CRC checks out, so a sound archive's view starts with
  // "None\n"; names are sorted so tests can compare whole strings.
  return run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip()); "
             "print(\"\\n\".join(sorted(z.namelist())))' " +
             quoted(zip))
      .out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Restarting one past each hit counts overlapping matches.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Any name containing .part counts, catching temporary files a pack left behind.
    if (e.path().filename().string().find(".part") != std::string::npos) names.push_back(e.path().filename());
  }
  return names;
}

class Archive : public ::testing::Test {
 protected:
  void SetUp() override { iot_log_init(3, 1); }  // the SDK log on the console
  void TearDown() override { iot_log_init(0, 0); }

  // Makes a day directory of n log files.
  void day(const std::string& dir, int n) {
    // Names run 100.log, 101.log and on, all three digits for n up to 900, so sorted order matches
    // creation order.
    for (int i = 0; i < n; ++i) root_.write(dir + "/" + std::to_string(100 + i) + ".log", "line " + std::to_string(i) + "\n");
  }

  // Device paths passed to the library resolve inside this temporary root, and the directory and
  // root are put back after each test.
  WorkingRoot root_;
};

TEST_F(Archive, ADayDirectoryPacksItsFirst64RegularFiles) {
  // 70 files against the 64-file limit: the six log lines counted below are 70 minus 64, one for
  // each file left out.
  day("/iot/log/20221205", 70);
  fs::create_directories(root_.path("/iot/log/20221205/sub"));
  root_.write("/iot/log/20221205/sub/inner.log", "not packed\n");
  root_.write("/outside/secret.txt", "secret\n");
  root_.write("/tmp/elsewhere", "elsewhere\n");
  // One link points inside the root, one to an absolute system path; neither may be followed into
  // the archive.
  fs::create_symlink(root_.path("/outside/secret.txt"), root_.path("/iot/log/20221205/link.log"));
  fs::create_symlink("/etc/hostname", root_.path("/iot/log/20221205/system.log"));

  CaptureStdout();
  EXPECT_EQ(iot_dir_compresse("/iot/log/20221205", "/iot/log/20221205.zip"), 1);
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(count_of(log, "search files more than 24"), 6u) << log;
  EXPECT_EQ(count_of(log, "file:"), 6u);

  const fs::path zip = root_.path("/iot/log/20221205.zip");
  const std::string view = python_view(zip);
  EXPECT_EQ(view.substr(0, 5), "None\n") << view;
  // Exactly 64 .log entries, none of them the links or the subdirectory's file.
  EXPECT_EQ(count_of(view, ".log"), 64u) << view;
  EXPECT_EQ(view.find("link.log"), std::string::npos);
  EXPECT_EQ(view.find("system.log"), std::string::npos);
  EXPECT_EQ(view.find("inner"), std::string::npos);
  EXPECT_EQ(view.find('/'), std::string::npos);  // base names only
  // unzip's own test of every entry must pass as well as Python's.
  EXPECT_EQ(run("unzip -tq " + quoted(zip)).status, 0);
  // No partial output may remain beside the finished archive.
  EXPECT_TRUE(leftovers(root_.path("/iot/log")).empty());
}

TEST_F(Archive, MissingEmptyAndUnwritableGiveNoArchive) {
  CaptureStdout();
  // A directory that does not exist yields 0, both messages and no archive file.
  EXPECT_EQ(iot_dir_compresse("/iot/log/20000101", "/iot/log/none.zip"), 0);
  std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("--no dir /iot/log/20000101"), std::string::npos) << log;
  EXPECT_NE(log.find("no files compressed"), std::string::npos) << log;
  EXPECT_FALSE(root_.exists("/iot/log/none.zip"));

  fs::create_directories(root_.path("/iot/log/empty"));
  CaptureStdout();
  EXPECT_EQ(iot_dir_compresse("/iot/log/empty", "/iot/log/empty.zip"), 0);
  EXPECT_NE(GetCapturedStdout().find("no files compressed"), std::string::npos);
  EXPECT_FALSE(root_.exists("/iot/log/empty.zip"));

  // The archive cannot be written: 0, not 1.
  day("/iot/log/20221206", 2);
  EXPECT_EQ(iot_dir_compresse("/iot/log/20221206", "/no/such/dir/day.zip"), 0);
  // ".." that would leave the root.
  EXPECT_EQ(iot_dir_compresse("/iot/../../..", "/x.zip"), 0);
  // The target's ".." climbs out of the root; the next check confirms nothing landed beside it.
  EXPECT_EQ(iot_dir_compresse("/iot/log/20221206", "/../x.zip"), 0);
  EXPECT_FALSE(fs::exists(root_.root().parent_path() / "x.zip"));
  // Dots that stay inside the root are accepted: this path resolves to /iot/log/20221206.
  EXPECT_EQ(iot_dir_compresse("/iot/log/../log/./20221206", "/iot/log/dots.zip"), 1);
}

TEST_F(Archive, AnArchiveInsideItsDirectoryNeverPacksItself) {
  day("/iot/log/20221207", 3);
  // Packing twice into an archive inside the day directory: the second run finds day.zip there and
  // must neither include it nor fail.
  ASSERT_EQ(iot_dir_compresse("/iot/log/20221207", "/iot/log/20221207/day.zip"), 1);
  ASSERT_EQ(iot_dir_compresse("/iot/log/20221207", "/iot/log/20221207/day.zip"), 1);
  const std::string view = python_view(root_.path("/iot/log/20221207/day.zip"));
  // Exactly the three log files, in sorted order, with no entry for day.zip.
  EXPECT_EQ(view, "None\n100.log\n101.log\n102.log\n");
  EXPECT_TRUE(leftovers(root_.path("/iot/log/20221207")).empty());
}

TEST_F(Archive, OverlongNamesAreSkippedNotCut) {
  // A 100-character directory name, so the 40-character file name makes the path too long while
  // short.log still fits.
  const std::string dir = "/iot/log/" + std::string(100, 'd');
  root_.write(dir + "/short.log", "kept\n");
  root_.write(dir + "/" + std::string(40, 'n') + ".log", "skipped\n");
  CaptureStdout();
  ASSERT_EQ(iot_dir_compresse(dir.c_str(), "/iot/log/long.zip"), 1);
  EXPECT_NE(GetCapturedStdout().find("name too long"), std::string::npos);
  // The overlong file is left out whole, not stored under a shortened name.
  EXPECT_EQ(python_view(root_.path("/iot/log/long.zip")), "None\nshort.log\n");
}

TEST_F(Archive, OneFileRoundTripsWithItsNameAndTime) {
  std::string content;
  // Roughly 320 KB of text for the round trip.
  for (int i = 0; i < 20000; ++i) content += "hour line " + std::to_string(i) + "\n";
  root_.write("/iot/log/20221208/09.log", content);
  const fs::path file = root_.path("/iot/log/20221208/09.log");
  // Prefilled so a call that leaves the buffer alone can be told from one that writes to it.
  char name[128] = "untouched";
  ASSERT_EQ(iot_file_compresse("/iot/log/20221208/09.log", name), 1);
  EXPECT_STREQ(name, "/iot/log/20221208/09.log.zip");
  // mktime with a DST flag of -1 reads the entry's date as local time; zip times have two-second
  // resolution, hence the tolerance of 2.
  const Ran time = run("python3 -c 'import sys, zipfile, time, os; z = zipfile.ZipFile(sys.argv[1]); "
                       "i = z.infolist()[0]; t = time.mktime(i.date_time + (0, 0, -1)); "
                       "print(i.filename, i.compress_type, abs(t - os.path.getmtime(sys.argv[2])) <= 2)' " +
                       quoted(root_.path(name)) + " " + quoted(file));
  EXPECT_EQ(time.out, "09.log 8 True\n");  // deflated, dated from the file

  // Unpacking must give back the exact original bytes.
  ASSERT_EQ(iot_zip_file_decompresse(name, "/iot/log/09.out"), 1);
  EXPECT_EQ(root_.read("/iot/log/09.out"), content);

  // The name must fit its 128 bytes.
  const std::string deep = "/iot/log/" + std::string(115, 'x');  // 124 characters, 128 with ".zip"
  root_.write(deep, "x");
  std::strcpy(name, "untouched");
  // 128 characters plus the terminating NUL need 129 bytes, one more than the buffer, so the call
  // fails and leaves name as it was.
  EXPECT_EQ(iot_file_compresse(deep.c_str(), name), 0);
  EXPECT_STREQ(name, "untouched");
}

TEST_F(Archive, EntriesAreReadWholeByName) {
  root_.write("/pkg/manifest.json", "{\"manifest\":{}}");
  root_.write("/pkg/app.bin", std::string(100000, '\x5a'));
  root_.write("/pkg/empty.dat", "");
  const char* files[] = {"/pkg/manifest.json", "/pkg/app.bin", "/pkg/empty.dat"};
  // zip_create returns 0 on success and -1 on failure, unlike the 1 and 0 of the iot_ calls.
  ASSERT_EQ(zip_create("/pkg.zip", files, 3), 0);
  zip_t* zip = zip_open("/pkg.zip", 0, 'r');
  ASSERT_NE(zip, nullptr);
  // Entries are looked up by base name; an absent one gives -1.
  EXPECT_EQ(zip_entry_open(zip, "missing.bin"), -1);
  ASSERT_EQ(zip_entry_open(zip, "app.bin"), 0);
  void* data = nullptr;
  size_t size = 0;
  // The read returns the entry's length and hands back a heap buffer that the caller frees.
  ASSERT_EQ(zip_entry_read(zip, &data, &size), 100000);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), std::string(100000, '\x5a'));
  std::free(data);
  EXPECT_EQ(zip_entry_close(zip), 0);
  ASSERT_EQ(zip_entry_open(zip, "empty.dat"), 0);
  // An empty entry reads as 0 bytes; free is called either way.
  ASSERT_EQ(zip_entry_read(zip, &data, &size), 0);
  std::free(data);
  zip_close(zip);
  // Opening an existing file with mode 'w' is refused here, as is reading a file that does not
  // exist.
  EXPECT_EQ(zip_open("/pkg.zip", 0, 'w'), nullptr);
  EXPECT_EQ(zip_open("/nothing.zip", 0, 'r'), nullptr);

  // A link in the list fails the archive; nothing is left.
  fs::create_symlink(root_.path("/pkg/app.bin"), root_.path("/pkg/link.bin"));
  const char* with_link[] = {"/pkg/manifest.json", "/pkg/link.bin"};
  // One link among the files fails the whole call, leaving neither the archive nor a .part file.
  EXPECT_EQ(zip_create("/pkg/linked.zip", with_link, 2), -1);
  EXPECT_FALSE(root_.exists("/pkg/linked.zip"));
  EXPECT_TRUE(leftovers(root_.path("/pkg")).empty());
}

TEST_F(Archive, AFileGrowingWhilePackedStillMakesASoundArchive) {
  // A 4 MiB file that the writer thread keeps appending to while iot_dir_compresse runs.
  root_.write("/iot/log/20221209/10.log", std::string(4 << 20, 'a'));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(root_.path("/iot/log/20221209/10.log"), std::ios::app);
    while (!done) out << "a growing line of the current hour\n" << std::flush;
  });
  const int packed = iot_dir_compresse("/iot/log/20221209", "/iot/log/20221209.zip");
  // The writer stops only after packing returns, so the file grows throughout.
  done = true;
  writer.join();
  ASSERT_EQ(packed, 1);
  // Despite the growth, every CRC checks and the one entry is listed.
  EXPECT_EQ(python_view(root_.path("/iot/log/20221209.zip")), "None\n10.log\n");
}

// Archives from elsewhere, made with Python's zipfile.
TEST_F(Archive, HostileArchivesAreRefusedAndWriteNothingOutside) {
  // Archives go under /in; /out/keep.txt is the target that each hostile unpack must leave
  // untouched.
  const fs::path dir = root_.path("/in");
  fs::create_directories(dir);
  // The script runs inside single quotes on the shell line, so it uses only double quotes. dotdot,
  // absolute and nested aim outside the directory, link is a Unix symlink entry, badcrc changes
  // one payload byte so its CRC no longer matches, truncated is half of good.zip, and text is no
  // zip at all.
  const std::string make = R"(
import sys, zipfile, os
d = sys.argv[1]
def one(name, entry, data=b"payload", **kw):
    with zipfile.ZipFile(os.path.join(d, name), "w", zipfile.ZIP_STORED) as z:
        info = zipfile.ZipInfo(entry)
        for k, v in kw.items(): setattr(info, k, v)
        z.writestr(info, data)
one("dotdot.zip", "../../escaped.txt")
one("absolute.zip", "/tmp/absolute.txt")
one("nested.zip", "a/../../escaped.txt")
one("link.zip", "link", b"/etc/passwd", create_system=3, external_attr=(0o120777 << 16))
one("good.zip", "good.txt", b"x" * 1000)
raw = bytearray(open(os.path.join(d, "good.zip"), "rb").read())
i = raw.index(b"x" * 1000)
raw[i + 500] = ord("y")
open(os.path.join(d, "badcrc.zip"), "wb").write(raw)
whole = open(os.path.join(d, "good.zip"), "rb").read()
open(os.path.join(d, "truncated.zip"), "wb").write(whole[: len(whole) // 2])
open(os.path.join(d, "text.zip"), "wb").write(b"not a zip at all\n")
)";
  const Ran made = run("python3 -c '" + make + "' " + quoted(dir));
  ASSERT_EQ(made.status, 0) << made.out;

  root_.write("/out/keep.txt", "before");
  for (const char* name : {"dotdot", "absolute", "nested", "link", "badcrc", "truncated", "text"}) {
    const std::string zip = std::string("/in/") + name + ".zip";
    CaptureStdout();
    EXPECT_EQ(iot_zip_file_decompresse(zip.c_str(), "/out/keep.txt"), 0) << name;
    const std::string log = GetCapturedStdout();
    // text and truncated fail to open as archives; the others open, but their entry is not read.
    const bool unopenable = std::string(name) == "text" || std::string(name) == "truncated";
    EXPECT_NE(log.find(unopenable ? "Cannot open ZIP package file!" : "Cannot read file!"), std::string::npos)
        << name << ": " << log;
    // keep.txt still holds its old content after each refusal.
    EXPECT_EQ(root_.read("/out/keep.txt"), "before") << name;
  }
  // No escaping entry wrote anything beside the root or at its top.
  EXPECT_FALSE(fs::exists(root_.root().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root_.root() / "escaped.txt"));
  EXPECT_TRUE(leftovers(root_.path("/out")).empty());
  // A sound archive is still refused when the target path climbs out of the root.
  EXPECT_EQ(iot_zip_file_decompresse("/in/good.zip", "/../../escaped.txt"), 0);
  EXPECT_EQ(iot_zip_file_decompresse("/in/good.zip", "/out/keep.txt"), 1);
  // Only the good archive replaces the target, with its 1000 bytes of x.
  EXPECT_EQ(root_.read("/out/keep.txt"), std::string(1000, 'x'));
}

}  // namespace
