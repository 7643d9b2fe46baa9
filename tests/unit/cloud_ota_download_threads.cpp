// Firmware downloads and the OTA worker: the response reader fed in pieces,
// http_get against the HTTP peer and its faults, the URL steps, and the
// worker's answers caught at the device operations' post slot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/http_get.hpp"
#include "cloud/iot_common.hpp"
#include "cloud/ota_task.hpp"
#include "common/md5.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "http/http_peer.hpp"
#include "support/test_support.hpp"

namespace {
constexpr const char* kImei = "861234567890123";
// Read by get_lib_load_telhub_name_type; tests set it to 1 or 2 for a known running slot, or leave
// it at 0 for unknown, and put it back to 0 when they finish.
std::atomic<int> g_running_slot{0};
// Guards g_answers, which record_post may fill from the OTA worker's thread while answers() reads
// it from the test thread.
std::mutex g_mutex;
struct Answer {
  std::string topic;
  std::string text;
};
std::vector<Answer> g_answers;
}  // namespace

extern "C" {
int get_imei(char* dst) noexcept {
  std::strcpy(dst, kImei);
  return 15;
}
int get_lib_load_telhub_name_type(void) noexcept { return g_running_slot; }
}  // extern "C"

namespace {

using namespace telhub::test;
using telhub::cloud::HttpResponse;
using telhub::sim::HttpPeer;

// Gives the raw 16-byte digest as a string, not hex, so it compares directly with the out buffer
// that http_get fills.
std::string md5_of(const std::string& bytes) {
  psMd5_t md;
  psMd5Init(&md);
  psMd5Update(&md, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  unsigned char digest[16];
  psMd5Final(&md, digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// Feeds a response in the given pieces; the body handed out, and the state.
std::pair<std::string, HttpResponse::State> feed(HttpResponse& response, const std::string& bytes,
                                                 std::vector<size_t> cuts) {
  std::string body;
  // The end of the input is added as a last cut, so the final piece runs to the end. Cuts must
  // rise and stay within the size: {7} on a 20-byte response feeds [0,7) then [7,20), and {} feeds
  // everything at once.
  cuts.push_back(bytes.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    // Each call returns only the body bytes this piece releases; header bytes give nothing until
    // the blank line has been seen.
    const auto out = response.feed({reinterpret_cast<const uint8_t*>(bytes.data()) + from, cut - from});
    body.append(reinterpret_cast<const char*>(out.data()), out.size());
    from = cut;
  }
  return {body, response.state()};
}

// ---- The response reader ---------------------------------------------------

TEST(HttpResponse, TheBodyIsTheSameWhereverTheResponseIsCut) {
  // The body begins with LF LF and holds CR LF CR LF: only the first blank
  // line ends the header, whichever form it has.
  const std::string body = telhub::sim::pattern_body(12000);
  for (const char* eol : {"\r\n", "\n"}) {
    const std::string e = eol;
    const std::string response = "HTTP/1.1 200 OK" + e + "Server: x" + e + "Content-Length: 12000" + e + e + body;
    // With CR LF the header is 53 bytes, so the first cut lands at every position of the header
    // and the blank line and well into the body.
    for (size_t cut = 1; cut < 200; ++cut) {
      // The second cut falls 1, 3 or 700 bytes after the first, which makes pieces of one byte, a
      // few bytes or a long run; std::min keeps it within the response.
      for (size_t second : {cut + 1, cut + 3, cut + 700}) {
        HttpResponse r;
        const auto [out, state] = feed(r, response, {cut, std::min(second, response.size())});
        ASSERT_EQ(state, HttpResponse::State::done) << "cut " << cut << " eol " << e.size();
        ASSERT_EQ(out, body) << "cut " << cut << " eol " << e.size();
      }
    }
  }
}

TEST(HttpResponse, HeadersThatFailAndWhy) {
  using F = HttpResponse::Failure;
  struct Case {
    const char* name;
    std::string header;
    F failure;
  };
  const std::vector<Case> cases = {
      {"404 page", "HTTP/1.1 404 Not Found\r\nContent-Length: 20000\r\n\r\n", F::not_ok},
      {"500", "HTTP/1.0 500 Oops\r\nContent-Length: 20000\r\n\r\n", F::not_ok},
      {"no status line", "Content-Length: 20000\r\n\r\n", F::bad_status},
      {"garbled status", "HTTP/1.1 2000 OK\r\nContent-Length: 20000\r\n\r\n", F::bad_status},
      {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", F::no_length},
      {"length inside another field", "HTTP/1.1 200 OK\r\nX-Content-Length: 20000\r\n\r\n", F::no_length},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", F::bad_length},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12k\r\n\r\n", F::bad_length},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", F::bad_length},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -20000\r\n\r\n", F::bad_length},
      {"9000 announced", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", F::too_short},
      {"header over 2 KB", "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'a') + "\r\nContent-Length: 20000\r\n\r\n",
       F::header_too_long},
  };
  for (const Case& c : cases) {
    HttpResponse r;
    // The cut at 7 splits the status line. The 20000 filler bytes are above the 10240 minimum, so
    // no case fails only for lack of body, and an empty out shows that a failed header releases no
    // body.
    const auto [out, state] = feed(r, c.header + std::string(20000, 'b'), {7});
    EXPECT_EQ(state, HttpResponse::State::failed) << c.name;
    EXPECT_EQ(r.failure(), c.failure) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // The length of exactly the minimum passes; bytes past it are dropped.
  HttpResponse r;
  // 10240 is exactly the minimum length, and 9000 fails as too_short. The five bytes after the
  // announced length must not appear in the body.
  const auto [out, state] =
      feed(r, "HTTP/1.1 200 OK\nContent-Length: 10240\n\n" + std::string(10240, 'c') + "extra", {});
  EXPECT_EQ(state, HttpResponse::State::done);
  EXPECT_EQ(out, std::string(10240, 'c'));
}

// ---- http_get against the peer ---------------------------------------------

class Download : public ::testing::Test {
 protected:
  // The peer serves files from the scratch folder, and /iot/conf is created so http_get can write
  // GD32.hex under the working root.
  Download() : peer_(root_.scratch()) {
    fs::create_directories(root_.path("/iot/conf"));
    fs::create_directories(root_.scratch() / "fw");
  }
  void serve(const std::string& name, const std::string& bytes) {
    // substr(1) drops the leading '/', because joining an absolute path with filesystem operator/
    // would replace the folder instead of appending to it.
    std::ofstream(peer_.folder() / name.substr(1), std::ios::binary) << bytes;
  }
  int get(const std::string& path, std::string* digest = nullptr) {
    // The zeroed buffer is copied out whatever rc is, so a caller can see whether a failed call
    // touched the digest.
    uint8_t out[16] = {};
    const int rc = http_get("127.0.0.1", peer_.port(), path.c_str(), "/iot/conf/GD32.hex", out);
    if (digest != nullptr) *digest = std::string(reinterpret_cast<char*>(out), 16);
    return rc;
  }
  std::string saved() const { return root_.read("/iot/conf/GD32.hex"); }

  WorkingRoot root_;
  HttpPeer peer_;
};

TEST_F(Download, TheRequestByteForByte) {
  serve("/fw/a.bin", std::string(20000, 'x'));
  ASSERT_EQ(get("/fw/a.bin"), 1);
  ASSERT_EQ(peer_.requests().size(), 1u);
  // The expected request uses LF line ends only and ends with three LFs.
  EXPECT_EQ(peer_.requests()[0],
            "GET /fw/a.bin HTTP/1.1\nHost: 127.0.0.1\nContent-Type: application/x-www-form-urlencoded\n\n\n");
}

TEST_F(Download, ResponsesThatAreSaved) {
  // The body opens with two LFs, so only the header's own blank line may end the header.
  const std::string body = "\n\n" + telhub::sim::pattern_body(30000);
  serve("/fw/a.bin", body);
  struct Case {
    const char* name;
    std::function<HttpPeer::Knobs(const std::string& header)> knobs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"length in a first write, blank line in a second",
       [](const std::string& h) {
         HttpPeer::Knobs k;
         // The first write ends with the CR LF of the last header line, and the blank line's CR LF
         // opens the second write.
         k.cuts = {h.find("\r\n\r\n") + 2};
         return k;
       },
       body},
      {"blank line cut inside CR LF CR LF",
       [](const std::string& h) {
         HttpPeer::Knobs k;
         // Plus 8 splits inside "Content-Length: ". Plus 3 past the first CR leaves the blank
         // line's CR at the end of one write and its LF at the start of the next.
         k.cuts = {h.find("Content-Length: ") + 8, h.find("\r\n\r\n") + 3};
         return k;
       },
       body},
      {"LF-only header",
       [](const std::string&) {
         HttpPeer::Knobs k;
         k.lf_only = true;
         return k;
       },
       body},
      {"30000 bytes for 20480 announced",
       [](const std::string&) {
         HttpPeer::Knobs k;
         // The announced 20480 is below the 30002 bytes served, so the reader must stop at 20480
         // and save and hash only that many.
         k.length = HttpPeer::Knobs::Length::fixed;
         k.announced = 20480;
         return k;
       },
       body.substr(0, 20480)},
      {"slow trickle",
       [](const std::string&) {
         HttpPeer::Knobs k;
         k.trickle = 4000;
         k.trickle_ms = 100;
         return k;
       },
       body},
  };
  for (const Case& c : cases) {
    peer_.clear();
    // header() gives the header the peer would send for this path, so the cut positions above can
    // be worked out from its real text.
    peer_.set("/fw/a.bin", c.knobs(peer_.header("/fw/a.bin")));
    std::string digest;
    EXPECT_EQ(get("/fw/a.bin", &digest), 1) << c.name;
    EXPECT_EQ(saved(), c.expected) << c.name;
    EXPECT_EQ(digest, md5_of(c.expected)) << c.name;
  }
}

TEST_F(Download, ExactLengthEndsWithoutWaitingForTheClose) {
  serve("/fw/a.bin", std::string(15000, 'y'));
  HttpPeer::Knobs k;
  // Under a silent end the peer keeps the connection open after the body, so finishing in under a
  // second shows that the read ends at Content-Length.
  k.end = HttpPeer::Knobs::End::silent;
  peer_.set("/fw/a.bin", k);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/fw/a.bin"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(saved(), std::string(15000, 'y'));
}

TEST_F(Download, ResponsesThatFail) {
  serve("/fw/a.bin", std::string(30000, 'z'));
  using K = HttpPeer::Knobs;
  struct Case {
    const char* name;
    K knobs;
  };
  std::vector<Case> cases;
  K k;
  k.length = K::Length::fixed;
  k.announced = 9000;
  cases.push_back({"9000 announced", k});
  // Each case starts again from default knobs; only the fields set after this line differ from a
  // plain 200 response with its real length.
  k = {};
  k.length = K::Length::none;
  cases.push_back({"no length", k});
  k = {};
  k.status = 404;
  k.body = 20000;
  cases.push_back({"404 with 20000 bytes", k});
  k = {};
  k.stall_ms = 3000;
  cases.push_back({"3-s stall", k});
  k = {};
  k.send = 12000;
  k.end = K::End::reset;
  cases.push_back({"reset mid-body", k});
  k = {};
  k.send = 12000;
  cases.push_back({"short body then close", k});
  k = {};
  k.send = 12000;
  k.end = K::End::silent;
  cases.push_back({"short body then silence", k});
  k = {};
  k.never_answer = true;
  cases.push_back({"never answers", k});
  for (const Case& c : cases) {
    peer_.clear();
    peer_.set("/fw/a.bin", c.knobs);
    uint8_t digest[16];
    // The 0xAA fill shows whether a failed download wrote anything into the digest.
    std::memset(digest, 0xAA, sizeof digest);
    EXPECT_EQ(http_get("127.0.0.1", peer_.port(), "/fw/a.bin", "/iot/conf/GD32.hex", digest), 0) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), std::string(16, '\xAA')) << c.name;
    // Nothing of a refused response is saved.
    if (c.knobs.status != 200 || c.knobs.length != K::Length::actual) {
      EXPECT_EQ(saved(), "") << c.name;
    }
  }
}

TEST_F(Download, UnreachableOrUnusableTargets) {
  // A refused connect, a name the host build never looks up, a request over
  // 512 bytes, a directory that cannot take the file: each fails.
  const int closed = free_loopback_port();
  EXPECT_EQ(http_get("127.0.0.1", static_cast<uint16_t>(closed), "/fw/a.bin", "/iot/conf/GD32.hex", nullptr), 0);
  EXPECT_EQ(http_get("firmware.example.com", peer_.port(), "/fw/a.bin", "/iot/conf/GD32.hex", nullptr), 0);
  EXPECT_EQ(http_get("127.0.0.1", peer_.port(), ("/" + std::string(520, 'p')).c_str(), "/iot/conf/GD32.hex", nullptr),
            0);
  serve("/fw/a.bin", std::string(20000, 'x'));
  EXPECT_EQ(http_get("127.0.0.1", peer_.port(), "/fw/a.bin", "/iot/nowhere/GD32.hex", nullptr), 0);
  // The refused port, the name that is never looked up and the oversized request all fail before
  // connecting. Only the unwritable target reaches the peer, and eventually allows for the peer
  // counting the connection late.
  EXPECT_TRUE(eventually([&] { return peer_.connections() == 1; }, 5s));  // only the last one reached the peer
}

// ---- URL steps ---------------------------------------------------------------

TEST(OtaUrl, Steps) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://host:8080/dir/file", true, "host", 8080, "/dir/file"},
      {"xx http://127.0.0.1:80/a.bin trailing", true, "127.0.0.1", 80, "/a.bin"},
      {"http://127.0.0.1/dir/file", false, "", 0, ""},          // no port
      {"https://host:443/x", false, "", 0, ""},                 // no "http://"
      {"http://", false, "", 0, ""},                            // nothing after it
      {"http://host:8080", false, "", 0, ""},                   // no path
      {"http://host:0/x", false, "", 0, ""},                    // port 0
      {"http://host:65536/x", false, "", 0, ""},                // port too big
      {"http://host:99999999999/x", false, "", 0, ""},          // port overflows
      {"http://host:80a/x", false, "", 0, ""},                  // port not a number
      {"http://:80/x", false, "", 0, ""},                       // no host
      {"http://ho*st:80/x", false, "", 0, ""},                  // the scan gives up at '*'
      {"http://" + std::string(64, 'h') + ":80/x", false, "", 0, ""},
      {"http://" + std::string(63, 'h') + ":80/x", true, std::string(63, 'h'), 80, "/x"},
      {"http://h:80/" + std::string(127, 'p'), false, "", 0, ""},
      {"http://h:80/" + std::string(126, 'p'), true, "h", 80, "/" + std::string(126, 'p')},
  };
  for (const Case& c : cases) {
    const auto url = telhub::cloud::parse_ota_url(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
  uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e'};
  // ReverseTab reverses the bytes in place; ota_request stores the URL in the frame reversed the
  // same way.
  ReverseTab(bytes, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "edcba");
}

TEST(OtaSelfUpdate, TheFileIsTheSlotNotRunning) {
  WorkingRoot root;
  fs::create_directories(root.path("/iot/conf"));
  struct Case {
    int running;
    const char* ini;  // nullptr: no libiot.ini
    const char* file;
  };
  // A known slot always writes the other slot's file, whatever the record says. With an unknown
  // slot, the file named in libiot.ini is read as the running one, and with no record libTelHub.so
  // is written.
  const Case cases[] = {
      {1, "/iot/lib/libTelHub.so", "/iot/lib/libTelHubEx.so"},
      {1, "/iot/lib/libTelHubEx.so", "/iot/lib/libTelHubEx.so"},  // after a fall-back
      {1, nullptr, "/iot/lib/libTelHubEx.so"},                    // factory state
      {2, "/iot/lib/libTelHubEx.so", "/iot/lib/libTelHub.so"},
      {2, "/iot/lib/libTelHub.so", "/iot/lib/libTelHub.so"},
      {0, "/iot/lib/libTelHub.so", "/iot/lib/libTelHubEx.so"},  // unknown: the record decides
      {0, "/iot/lib/libTelHubEx.so", "/iot/lib/libTelHub.so"},
      {0, nullptr, "/iot/lib/libTelHub.so"},
  };
  for (const Case& c : cases) {
    g_running_slot = c.running;
    // The previous case's record is removed, so a case without an ini really runs with none.
    fs::remove(root.path("/iot/conf/libiot.ini"));
    if (c.ini != nullptr) root.write("/iot/conf/libiot.ini", c.ini);
    EXPECT_EQ(telhub::cloud::self_update_file(), c.file) << c.running << " " << (c.ini ? c.ini : "no ini");
  }
  g_running_slot = 0;
}

// ---- The worker ------------------------------------------------------------

int record_post(const char* topic, const char* data, int length) {
  std::lock_guard lock(g_mutex);
  g_answers.push_back({topic, std::string(data, static_cast<size_t>(length))});
  // Returning 1 reports the post as accepted.
  return 1;
}

std::vector<Answer> answers() {
  std::lock_guard lock(g_mutex);
  return g_answers;
}

// An OTA request frame: message id 11 22 33 44, the target, the URL reversed.
telhub::cloud::CloudRequest ota_request(uint8_t target, const std::string& url, const std::string& id = "r1") {
  telhub::cloud::CloudRequest request;
  request.id = id;
  // Bytes 0 to 3 are fixed, 4 to 7 hold the message id, 8 the target, and 9 to 10 the URL length,
  // low byte first: a 30-character URL gives 30, 0.
  const uint8_t head[] = {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, target,
                          static_cast<uint8_t>(url.size()), static_cast<uint8_t>(url.size() >> 8)};
  std::copy(std::begin(head), std::end(head), request.frame.begin());
  // The URL goes in reversed from byte 11, and length covers the 11 head bytes plus the URL.
  std::copy(url.rbegin(), url.rend(), request.frame.begin() + 11);
  request.length = static_cast<int>(11 + url.size());
  return request;
}

class Worker : public Download {
 protected:
  Worker() {
    // The table is static so it outlives the registration. Only mqtt_post is set and every other
    // slot stays zeroed.
    static const dev_opencpu_t table = [] {
      dev_opencpu_t t{};
      t.mqtt_post = record_post;
      return t;
    }();
    dev_opencpu_register(&table);
    std::lock_guard lock(g_mutex);
    g_answers.clear();
  }
  ~Worker() override { dev_opencpu_unregister(); }
  std::string url(const std::string& path) const {
    // The port is always written because parse_ota_url refuses a URL without one.
    return "http://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
};

TEST_F(Worker, ControllerTargetsAnswerTheirResult) {
  // Downloaded, but the installer is not there yet: result 0 after one
  // request; a 404 costs all three attempts.
  serve("/fw/gd.hex", std::string(20000, ':'));
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(8, url("/fw/gd.hex"))), 1);
  EXPECT_EQ(saved(), std::string(20000, ':'));
  // One request shows that the first attempt succeeded and was not retried.
  EXPECT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(8, url("/fw/missing.hex"))), 1);
  // The missing file adds three requests, one for each attempt, making 1 + 3 = 4.
  EXPECT_EQ(peer_.requests().size(), 4u);
  // Without a port every attempt fails before connecting.
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(8, "http://127.0.0.1/fw/gd.hex")), 1);
  // The portless URL never parses, so the connection count stays at 4 even though an answer is
  // still posted.
  EXPECT_EQ(peer_.connections(), 4);
  const auto a = answers();
  ASSERT_EQ(a.size(), 3u);
  for (const Answer& answer : a) {
    EXPECT_EQ(answer.topic, std::string("tv/ebike/devices/") + kImei + "/ota/response/r1");
    // All three answers carry the same text, whether the download succeeded, returned 404 or could
    // not start.
    EXPECT_EQ(answer.text, "0101020011223344080000");
  }
}

TEST_F(Worker, RequestsThatGetNoAnswer) {
  // Target 7 and unknown targets, an empty URL, a URL length past the
  // decoded frame: nothing is fetched, nothing published.
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(7, url("/fw/a.bin"))), 0);
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(5, url("/fw/a.bin"))), 0);
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(1, "")), 0);
  auto past = ota_request(1, url("/fw/a.bin"));
  // Bytes 9 and 10 hold the URL length, low byte first, so these two writes replace the real
  // length.
  past.frame[9] = 0xFF;
  past.frame[10] = 0x27;  // 10239 bytes claimed
  EXPECT_EQ(telhub::cloud::run_ota(past), 0);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(peer_.connections(), 0);
}

TEST_F(Worker, OneUpdateAtATime) {
  // The first download hangs on a silent peer; a second update request is
  // answered at once with 0, a BLE request still only logged.
  HttpPeer::Knobs silent;
  silent.never_answer = true;
  peer_.set("/fw/slow.hex", silent);
  // start_ota returns without waiting, and the download runs while the test goes on.
  telhub::cloud::start_ota(ota_request(1, url("/fw/slow.hex"), "first"));
  // The test waits until the first download is connected, so the worker is surely busy when the
  // next requests arrive.
  ASSERT_TRUE(eventually([&] { return peer_.connections() == 1; }, 5s));
  telhub::cloud::start_ota(ota_request(3, url("/fw/other.hex"), "second"));
  telhub::cloud::start_ota(ota_request(7, url("/fw/ble.zip"), "third"));
  // Only the second request is answered. The target-7 request gets no answer even while the worker
  // is busy.
  ASSERT_TRUE(eventually([] { return answers().size() == 1; }, 5s));
  EXPECT_EQ(answers()[0].topic, std::string("tv/ebike/devices/") + kImei + "/ota/response/second");
  EXPECT_EQ(answers()[0].text, "0101020011223344030000");
  // The first one ends after its attempts and answers too.
  ASSERT_TRUE(eventually([] { return answers().size() == 2; }, 30s));
  EXPECT_EQ(answers()[1].topic, std::string("tv/ebike/devices/") + kImei + "/ota/response/first");
}

TEST_F(Worker, SelfUpdateSwitchesTheSlotAndRestarts) {
  serve("/fw/lib.so", std::string(40000, 'L'));
  // Running slot 2 with the Ex record selects libTelHub.so as the target.
  g_running_slot = 2;
  root_.write("/iot/conf/libiot.ini", "/iot/lib/libTelHubEx.so");
  fs::create_directories(root_.path("/iot/lib"));
  // The update runs in a child because the restart ends that process, and its exit status of 100
  // is checked.
  const int status = run_in_child([&] { telhub::cloud::run_ota(ota_request(6, url("/fw/lib.so"))); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100);
  EXPECT_EQ(root_.journal(), std::vector<std::string>{"reboot"});
  EXPECT_EQ(root_.read("/iot/lib/libTelHub.so"), std::string(40000, 'L'));
  // After the update the record names the newly written slot file.
  EXPECT_EQ(root_.read("/iot/conf/libiot.ini"), "/iot/lib/libTelHub.so");
  g_running_slot = 0;
}

TEST_F(Worker, SelfUpdateThatCannotBeRecordedAnswersZeroAndStays) {
  serve("/fw/lib.so", std::string(40000, 'L'));
  g_running_slot = 1;
  fs::create_directories(root_.path("/iot/lib"));
  // A directory at the record's path makes the record write fail. The firmware is still saved, but
  // no reboot follows and an answer is posted instead.
  fs::create_directories(root_.path("/iot/conf/libiot.ini"));  // a directory: the record cannot be written
  EXPECT_EQ(telhub::cloud::run_ota(ota_request(6, url("/fw/lib.so"))), 1);
  EXPECT_EQ(root_.read("/iot/lib/libTelHubEx.so"), std::string(40000, 'L'));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].text, "0101020011223344060000");
  EXPECT_TRUE(root_.journal().empty());
  g_running_slot = 0;
}

}  // namespace
