#pragma once
// The firmware download: one HTTP/1.1 GET over plain TCP, the body written
// straight to a file while its MD5 is computed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

extern "C" {

// Fetches path from host:port into save_path (a device path, deleted first
// and created anew) and writes the body's 16-byte MD5 to digest_out. 1 when
// the whole announced body of a 200 response was saved, else 0.
int http_get(const char* host, uint16_t port, const char* path, const char* save_path, uint8_t* digest_out) noexcept;

}  // extern "C"

namespace telhub::cloud {

// Downloads carry at least this many body bytes; shorter ones are refused.
inline constexpr uint64_t kMinDownload = 10240;
// The header is read into a buffer of this size; a longer one is refused.
inline constexpr size_t kMaxHeader = 2048;
// The request text is at most this long.
inline constexpr size_t kMaxRequest = 512;

// The request text: LF line ends, closed by two more LFs. Empty when it
// would exceed kMaxRequest.
std::string build_http_request(std::string_view host, std::string_view path);

// The response side of a download without a socket: fed the bytes as they
// arrive, in chunks of any size, it finds the end of the header, checks the
// status and the announced length, and hands out the body bytes to save,
// never more than announced.
class HttpResponse {
 public:
  enum class State { header, body, done, failed };
  enum class Failure {
    none,
    header_too_long,  // no blank line within kMaxHeader bytes
    bad_status,       // the first line is no HTTP status line
    not_ok,           // a status other than 200
    no_length,        // no "Content-Length: " line
    bad_length,       // a length that is no number or does not fit
    too_short,        // fewer than kMinDownload bytes announced
  };

  // Feeds one chunk; the body bytes it carries (at most what is still
  // announced). The span stays valid until the next call.
  std::span<const uint8_t> feed(std::span<const uint8_t> chunk);

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  int status() const { return status_; }
  uint64_t content_length() const { return length_; }
  uint64_t remaining() const { return remaining_; }
  bool header_done() const { return state_ == State::body || state_ == State::done; }

 private:
  bool end_header();
  std::span<const uint8_t> take(std::span<const uint8_t> bytes);
  void fail(Failure why) {
    state_ = State::failed;
    failure_ = why;
  }

  State state_ = State::header;
  Failure failure_ = Failure::none;
  int status_ = 0;
  uint64_t length_ = 0;
  uint64_t remaining_ = 0;
  size_t header_size_ = 0;
  uint8_t header_[kMaxHeader];
};

}  // namespace telhub::cloud
