/*
 * Sends each control line to <root>/sim/bike.sock through control_request and reads the single
 * answer line back, with no state but the socket path. Callers get one of three shapes: the raw
 * answer, true when it begins with "ok", or the text after "ok " for wait.
 */
#include "bike/bike_client.hpp"

#include <cstdio>

#include "common/control_socket.hpp"

namespace telhub::sim::bike {

std::optional<std::string> BikeClient::command(std::string_view line, std::chrono::milliseconds timeout) const {
  return control_request(socket_, line, timeout);
}

// Any answer to `state` counts as ready, and two seconds keeps the probe of a bike that is not up
// short.
bool BikeClient::ready() const { return command("state", std::chrono::seconds(2)).has_value(); }

bool BikeClient::send(std::string_view port, std::string_view hex) const {
  return ok(command("send " + std::string(port) + " " + std::string(hex)));
}

bool BikeClient::answer(int node, unsigned key, std::string_view hex_or_silent) const {
  char head[32];
  // Node and key go out as upper-case hex with the key padded to four digits: node 7 and key
  // 0xF413 give "answer 7 F413 ".
  std::snprintf(head, sizeof head, "answer %X %04X ", node, key);
  return ok(command(head + std::string(hex_or_silent)));
}

bool BikeClient::fault(std::string_view port, std::string_view fault_words) const {
  return ok(command("fault " + std::string(port) + " " + std::string(fault_words), std::chrono::minutes(5)));
}

std::optional<std::string> BikeClient::wait(std::string_view port, std::string_view prefix,
                                            std::chrono::milliseconds timeout) const {
  // The socket time-out is the wait's own plus five seconds, so the bike's own time-out reply can
  // still arrive.
  const auto answer = command("wait " + std::string(port) + " " + std::string(prefix) + " " +
                                  std::to_string(timeout.count()),
                              timeout + std::chrono::seconds(5));
  // Only an answer that starts with "ok " carries the unit, as hex after those three characters.
  // Any other answer, or no answer at all, gives nothing.
  if (!answer || answer->compare(0, 3, "ok ") != 0) return std::nullopt;
  return answer->substr(3);
}

std::optional<std::string> BikeClient::log(std::string_view port) const { return command("log " + std::string(port)); }

std::optional<std::string> BikeClient::state() const { return command("state"); }

}  // namespace telhub::sim::bike
