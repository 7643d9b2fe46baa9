/*
 * TestStation talks to the box over the pseudo-terminal of the ECU port. send, send_split and
 * send_raw write command lines, and reply collects incoming bytes in pending_ until reply_end sees
 * a whole reply. Bytes that arrive after a reply stay in pending_ and start the next reply; ask
 * throws them away before sending, and drain returns them with everything that arrives later.
 */
#include "station/station.hpp"

#include <thread>

namespace telhub::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A reply ends with "OK" (the +WORD replies end there, no line end after) or
// with a line end (the bare replies: "teststart=OK\r\n", "CheckHall:OK\r\n").
size_t reply_end(const std::string& text) {
  // Example: "+LTEVER:1.0\r\nOK\r\n" has "\r\nOK" at index 11, so the reply ends at 15 and the
  // trailing "\r\n" stays in pending_.
  const size_t ok = text.find("\r\nOK");
  if (ok != std::string::npos) return ok + 4;
  // A "+" reply whose first line is already complete waits here, so it is not cut off at its first
  // line end.
  if (text.starts_with("+")) return std::string::npos;  // its "OK" is still to come
  const size_t line = text.find("\r\n");
  return line == std::string::npos ? std::string::npos : line + 2;
}

}  // namespace

TestStation::TestStation(const std::filesystem::path& root) : port_(root / "dev" / "ttyHSL3") {}

bool TestStation::start_test(std::chrono::milliseconds timeout) {
  if (!port_.write("teststart")) return false;
  const auto answer = reply(timeout);
  return answer && *answer == "teststart=OK\r\n";
}

bool TestStation::send(std::string_view command) {
  return port_.write(faults_.prefix + std::string(command) + faults_.line_end);
}

bool TestStation::send_raw(std::string_view bytes) { return port_.write(bytes); }

bool TestStation::send_split(std::string_view command, size_t at, std::chrono::milliseconds pause) {
  const std::string line = faults_.prefix + std::string(command) + faults_.line_end;
  // An at past the end sends the whole line first and an empty second piece after the pause.
  at = std::min(at, line.size());
  if (!port_.write(std::string_view(line).substr(0, at))) return false;
  std::this_thread::sleep_for(pause);
  return port_.write(std::string_view(line).substr(at));
}

std::optional<std::string> TestStation::reply(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = reply_end(pending_);
    if (end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end);
      return answer;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Each read waits at most for the time left, so the loop ends at the deadline.
    pending_ += port_.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
  // After the time-out, whatever came is returned as it is and pending_ is emptied; nullopt means
  // nothing came at all.
  if (pending_.empty()) return std::nullopt;
  std::string partial;
  partial.swap(pending_);
  return partial;
}

std::optional<std::string> TestStation::ask(std::string_view command, std::chrono::milliseconds timeout) {
  // Leftovers from an earlier reply are dropped so they cannot be taken as this command's answer.
  pending_.clear();
  if (!send(command)) return std::nullopt;
  return reply(timeout);
}

std::string TestStation::drain(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string all;
  all.swap(pending_);
  // Unlike reply, this keeps reading until the deadline, whatever the bytes are.
  while (Clock::now() < deadline) {
    all += port_.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return all;
}

std::vector<std::string> standard_dialogue() {
  return {"TESTMODE_SET=1", "LTEVER",   "LTESN",     "LTEIMEI", "LTEICCID",       "LTENET_ST=1", "LTEGPS_ON=1",
          "BLEVER",         "BLEMAC",   "BLECONNSTA", "CANVER", "CANID",          "BBATVOL",     "GSENSOR",
          "CANUPGRADE_GET", "ECUCTRL",  "TESTMODE_SET=0"};
}

}  // namespace telhub::sim
