#include "zv_common_api/at/zv_at.hpp"

#include <chrono>

#include "zv_common_api/at/zv_at_reply.hpp"

namespace telhub::zv::at {

std::optional<std::string> exchange(std::string_view command, std::initializer_list<std::string_view> markers,
                                    modem::AtPort& port) {
  using namespace std::chrono_literals;
  modem::AtPort::Session session = port.open();
  if (!session.is_open()) return std::nullopt;
  // A late answer to an earlier command must not pass as this one's.
  session.drain();
  const std::string line = std::string(command) + "\r\n";
  if (session.write_once(line) != static_cast<ssize_t>(line.size())) return std::nullopt;

  std::string reply;
  reply.reserve(kReplyMax);
  char piece[kPieceMax + 1];
  while (reply.size() < kReplyMax) {
    if (session.wait_readable(1s) != modem::AtPort::Wait::Readable) return std::nullopt;
    const size_t room = std::min(kPieceMax, kReplyMax - reply.size());
    const ssize_t n = session.read_some(piece, room);
    if (n < 0) return std::nullopt;
    piece[n] = '\0';
    reply.append(piece, static_cast<size_t>(n));
    // The collected answer, so that a marker split over two pieces is found.
    if (holds_any(reply, markers)) return reply;
  }
  return std::nullopt;
}

}  // namespace telhub::zv::at
