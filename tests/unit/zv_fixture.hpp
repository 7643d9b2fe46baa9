#pragma once
// What the module SDK's tests share: a working device root with the modem
// peer, the substitutes reset, and the SDK log hook captured.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/zv_ol_log.hpp"
#include "modem/modem_peer.hpp"
#include "platform/host/modem_substitute.hpp"
#include "support/test_support.hpp"

namespace telhub::test {

namespace sub = telhub::platform::modem_substitute;

// The SDK's log lines, as zv_ol_log hands them to the host's callback.
class SdkLog {
 public:
  static void install() { ZV_OL_Liblog_Level_Set(ZV_OL_LOG_DEBUG, &SdkLog::hook); }
  static void clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }
  static std::vector<std::string> all() {
    std::lock_guard lock(mutex());
    return lines();
  }
  // How many lines hold text.
  static int count(const std::string& text) {
    int n = 0;
    for (const std::string& line : all()) n += line.find(text) != std::string::npos;
    return n;
  }
  static std::string dump() {
    std::string out;
    for (const std::string& line : all()) out += line;
    return out;
  }

 private:
  static void hook(uint32_t level, const char* text) {
    std::lock_guard lock(mutex());
    lines().push_back(std::to_string(level) + " " + text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

inline int requests_of(int service, unsigned msg_id) {
  int n = 0;
  for (const sub::Request& r : sub::requests()) n += r.service == service && r.msg_id == msg_id;
  return n;
}

// A device root with the modem peer (default state) for each test.
class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<WorkingRoot>();
    sub::reset();
    SdkLog::install();
    SdkLog::clear();
  }
  void TearDown() override {
    peer_.reset();
    sub::check_file_now();
    root_.reset();
  }
  sim::ModemPeer& start_peer(std::optional<std::map<std::string, std::string>> state = std::nullopt) {
    peer_ = std::make_unique<sim::ModemPeer>(root_->root(), false, std::move(state));
    return *peer_;
  }
  sim::ModemPeer& peer() { return *peer_; }
  const WorkingRoot& root() const { return *root_; }

  std::unique_ptr<WorkingRoot> root_;
  std::unique_ptr<sim::ModemPeer> peer_;
};

}  // namespace telhub::test
