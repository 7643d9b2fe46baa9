#pragma once
// The module SDK's own AT exchanges on the modem's AT port: the
// command and "\r\n" written once, the answer read in pieces of at most 128
// bytes with a 1-second wait each, until the collected answer holds one of
// the markers. Held under the port's one lock (at_smd7_mutex), like the
// service's exchanges, so that the two never interleave.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "modem/at_port.hpp"

namespace telhub::zv::at {

// The whole answer is kept up to this many bytes; an answer that fills it
// without a marker fails the exchange.
inline constexpr size_t kReplyMax = 1024;
inline constexpr size_t kPieceMax = 128;

// The collected answer once it holds a marker; nothing when the port cannot
// be opened, the write fails, a wait ends without data or the answer fills
// kReplyMax without a marker.
std::optional<std::string> exchange(std::string_view command, std::initializer_list<std::string_view> markers,
                                    modem::AtPort& port = modem::AtPort::smd7());

}  // namespace telhub::zv::at
