/*
 * Downloads one file over a single HTTP GET. download resolves and connects (waiting at most 5 s),
 * sends the text from build_http_request, then reads chunks and passes each to HttpResponse::feed.
 * feed collects the header until its blank line, checks it in end_header, and from then on hands
 * back body slices cut to the announced Content-Length. Each slice is added to the MD5 and written
 * to the save file, and the loop ends once the response leaves the header and body states. The
 * result is 1 only when the body reached done and the file closed without error; http_get rejects
 * null pointers and turns any exception into 0.
 */
#include "cloud/http_get.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/md5.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/network.hpp"

namespace telhub::cloud {

namespace {

constexpr std::string_view kLengthField = "Content-Length: ";

// The first blank line of either form ("\n\n" or "\r\n\r\n") at or after
// from: the offset of the first body byte, or npos.
size_t blank_line_end(std::string_view text, size_t from) {
  // Both forms are searched because the server may end lines either way, and the earlier end wins.
  // Example: "HTTP/1.1 200 OK\r\n\r\nX" has no "\n\n", while "\r\n\r\n" sits at 15, so the body
  // starts at 19.
  const size_t lf = text.find("\n\n", from);
  const size_t crlf = text.find("\r\n\r\n", from);
  const size_t lf_end = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
  const size_t crlf_end = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
  return std::min(lf_end, crlf_end);
}

// "HTTP/<d>.<d> <ddd>" then a blank or the line end: the status, or -1.
int parse_status_line(std::string_view line) {
  // A CR left by splitting at '\n' is dropped. Example: "HTTP/1.1 200 OK\r" parses as 200.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 12 || !line.starts_with("HTTP/") || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]))
    return -1;
  // After the three digits only a space may follow, so "HTTP/1.1 2000" is refused while a bare
  // "HTTP/1.1 200" is accepted.
  if (line.size() > 12 && line[12] != ' ') return -1;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

}  // namespace

std::string build_http_request(std::string_view host, std::string_view path) {
  std::string request;
  // The reserve covers every request that fits, so the appends below do not reallocate.
  request.reserve(kMaxRequest);
  request.append("GET ").append(path).append(" HTTP/1.1\n");
  request.append("Host: ").append(host).append("\n");
  request.append("Content-Type: application/x-www-form-urlencoded\n");
  request.append("\n\n");
  // The size check runs after building, so an overlong host or path yields an empty string, which
  // download refuses.
  if (request.size() > kMaxRequest) return {};
  return request;
}

std::span<const uint8_t> HttpResponse::take(std::span<const uint8_t> bytes) {
  // The chunk is cut to what is still announced, so bytes past Content-Length are never saved.
  // Example: with 100 remaining and 512 bytes read, the first 100 are returned and the state
  // becomes done.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), remaining_));
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::done;
  return bytes.first(n);
}

std::span<const uint8_t> HttpResponse::feed(std::span<const uint8_t> chunk) {
  // Once the header is finished, whole chunks go straight to take without being copied.
  if (state_ == State::body) return take(chunk);
  // done and failed accept nothing more.
  if (state_ != State::header) return {};
  const size_t old_size = header_size_;
  // Only as much of the chunk as still fits in header_ is copied. The body part below is cut from
  // chunk itself, so bytes past the buffer's room still reach take.
  const size_t copied = std::min(chunk.size(), sizeof header_ - header_size_);
  std::copy_n(chunk.begin(), copied, header_ + header_size_);
  header_size_ += copied;
  const std::string_view text(reinterpret_cast<const char*>(header_), header_size_);
  // A blank line seen before this chunk would have ended the header then.
  const size_t body_at = blank_line_end(text, old_size >= 3 ? old_size - 3 : 0);
  if (body_at == std::string_view::npos) {
    // Without a blank line, more input is awaited until the buffer is full; only then is the
    // header refused.
    if (header_size_ == sizeof header_) fail(Failure::header_too_long);
    return {};
  }
  // The blank line ends inside this chunk: the rest of the chunk is body.
  const std::span<const uint8_t> rest = chunk.subspan(body_at - old_size);
  // The header is trimmed to end at its blank line, so end_header never sees body bytes.
  header_size_ = body_at;
  if (!end_header()) return {};
  return take(rest);
}

// Checks the complete header (header_[0, header_size_)): true when the body
// may follow.
bool HttpResponse::end_header() {
  const std::string_view text(reinterpret_cast<const char*>(header_), header_size_);
  // The status line is the text before the first '\n'.
  status_ = parse_status_line(text.substr(0, text.find('\n')));
  if (status_ < 0) {
    // status_ goes back to 0 so that a refused line reports no status.
    status_ = 0;
    fail(Failure::bad_status);
    return false;
  }
  if (status_ != 200) {
    fail(Failure::not_ok);
    return false;
  }
  // The length line: "Content-Length: " at the start of any header line.
  size_t at = text.find(kLengthField);
  while (at != std::string_view::npos && (at == 0 || text[at - 1] != '\n')) at = text.find(kLengthField, at + 1);
  if (at == std::string_view::npos) {
    fail(Failure::no_length);
    return false;
  }
  size_t i = at + kLengthField.size();
  uint64_t value = 0;
  size_t digits = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // value * 10 + d stays within kMax exactly when value <= (kMax - d) / 10 under integer
    // division, so the number is checked before it can overflow.
    if (value > (kMax - d) / 10) {
      fail(Failure::bad_length);
      return false;
    }
    value = value * 10 + d;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // At least one digit is required, then optional blanks, then the line end. "12abc" and an empty
  // value are both refused.
  if (digits == 0 || i >= text.size() || (text[i] != '\r' && text[i] != '\n')) {
    fail(Failure::bad_length);
    return false;
  }
  // length_ and remaining_ are set before the minimum check so that a too_short failure can still
  // report the announced size.
  length_ = value;
  remaining_ = value;
  if (value < kMinDownload) {
    fail(Failure::too_short);
    return false;
  }
  state_ = State::body;
  return true;
}

}  // namespace telhub::cloud

namespace {

using telhub::cloud::HttpResponse;

constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr int kReadWaitMs = 2000;
// Measured from the first read. It is checked only after a read returns, and each read waits up to
// 2 s.
constexpr auto kHeaderDeadline = std::chrono::seconds(20);
constexpr size_t kChunk = 512;
// The file is written through a buffer of this size: a few system calls per
// chunk of the network, and memory that does not grow with the file.
constexpr size_t kFileBuffer = 64 * 1024;

// A socket that is closed on every path.
struct Socket {
  int fd = -1;
  // Each early return in download closes the socket through this destructor.
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The save file: delete, create, write, close with every error seen.
class SaveFile {
 public:
  ~SaveFile() { close(); }
  bool open(const std::string& path) {
    ::unlink(path.c_str());
    file_ = std::fopen(path.c_str(), "wb+e");
    if (file_ == nullptr) return false;
    // Full buffering with kFileBuffer bytes means most body chunks cost no system call.
    std::setvbuf(file_, nullptr, _IOFBF, kFileBuffer);
    return true;
  }
  bool write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }
  // True when everything written reached the file.
  bool close() {
    if (file_ == nullptr) return true;
    // fflush pushes out what is still buffered, and ferror also catches failures of earlier
    // buffered writes that fwrite did not report.
    const bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Clearing file_ turns the destructor's call into a no-op after an explicit close.
    file_ = nullptr;
    return ok && closed;
  }

 private:
  FILE* file_ = nullptr;
};

// Waits for the connect of a non-blocking socket: true when it succeeded.
bool wait_connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  const int ms = static_cast<int>(std::chrono::milliseconds(kConnectWait).count());
  int h = 0;
  // An interrupted poll starts again with the full 5 s.
  do {
    h = ::poll(&p, 1, ms);
  } while (h < 0 && errno == EINTR);
  std::printf("connect select h:%d\n", h);
  // 0 means the wait ran out, and a negative value is an error other than EINTR.
  if (h <= 0) return false;
  // Writable also means refused: the socket's error says which.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  return true;
}

// Reads one chunk after waiting at most 2 s for it (the socket's receive
// time-out): the byte count, 0 when the peer closed, -1 on a time-out or an
// error (a reset).
ssize_t read_chunk(int fd, uint8_t* buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, kChunk, 0);
    // Interrupted receives are retried. A time-out returns -1, which download treats like an
    // error.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// How many bytes a read waits for before it returns (within its 2 s): a
// whole chunk while the body lasts, so that a fast peer is read in full
// chunks, but never more than is still to come.
void set_low_mark(int fd, int& mark, uint64_t wanted) {
  // Example: with 100 bytes still to come the mark becomes 100, and with 5000 it becomes 512. A
  // value of 0 is raised to 1 because a mark of 0 is not wanted.
  const int next = static_cast<int>(std::min<uint64_t>(kChunk, std::max<uint64_t>(wanted, 1)));
  // setsockopt is called only when the mark changes.
  if (next == mark) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &next, sizeof next);
  mark = next;
}

int download(const char* host, uint16_t port, const char* path, const char* save_path, uint8_t* digest_out) {
  // The hash covers only the body slices, never the header.
  psMd5_t md5;
  psMd5Init(&md5);
  std::printf("%s download from http ://%s:%d%s save to %s\n", "http_get", host, port, path, save_path);

  const std::string request = telhub::cloud::build_http_request(host, path);
  // Port 0 is refused here, as is a request too long to build.
  if (request.empty() || port == 0) {
    std::printf("%d:%s - request for %s:%d%s refused\n", __LINE__, "http_get", host, port, path);
    return 0;
  }
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    std::printf("---socket error!");
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The platform's may_connect is asked before resolving, and a refusal is reported like a failed
  // lookup.
  if (!telhub::platform::may_connect(host) || ::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    std::printf("%d:%s - getaddrinfo %s  failed\n", __LINE__, "http_get", host);
    return 0;
  }
  sockaddr_in address{};
  // At most sizeof address bytes are copied, whatever length the lookup reports.
  std::memcpy(&address, found->ai_addr, std::min<size_t>(sizeof address, found->ai_addrlen));
  ::freeaddrinfo(found);
  // The port is set after the copy because the lookup was made without a service.
  address.sin_family = AF_INET;
  address.sin_port = htons(port);

  // The socket is made non-blocking only for connect, so the wait can be bounded by
  // wait_connected. Blocking mode is restored afterwards so reads rely on SO_RCVTIMEO.
  const int flags = ::fcntl(sock.fd, F_GETFL);
  ::fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK);
  const int rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  std::printf("connect success");
  // A connect that finished at once (rc 0) skips the wait. Any error other than EINPROGRESS fails
  // straight away.
  if ((rc != 0 && errno != EINPROGRESS) || (rc != 0 && !wait_connected(sock.fd))) {
    std::printf("%d:%s - connect %s failed\n", __LINE__, "http_get", host);
    return 0;
  }
  ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
  std::printf("%s - connect %s:%d success\n", "http_get", host, port);
  // With 2000 ms this gives {2, 0}, and a value such as 2500 would give {2, 500000}.
  const timeval read_wait{kReadWaitMs / 1000, (kReadWaitMs % 1000) * 1000};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait);
  // 1 is the socket's default low mark, so set_low_mark changes it only once the body starts.
  int low_mark = 1;

  std::printf("%s", request.c_str());
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short send also counts as
  // a failure.
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::printf("%d:%s - send data to %s failed\n", __LINE__, "http_get", host);
    return 0;
  }

  // The save file is recreated before any response byte is read. A later failure returns 0 without
  // removing it.
  const std::string file_path = telhub::platform::path(save_path);
  SaveFile file;
  if (!file.open(file_path)) {
    std::printf("%d:%s - open %s failed\n", __LINE__, "http_get", save_path);
    return 0;
  }

  HttpResponse response;
  uint8_t buffer[kChunk];
  const auto started = telhub::platform::steady_now();
  int reads = 0;
  // The loop ends only in done or failed. A peer that closes before the announced length makes the
  // read return 0, which fails the download.
  while (response.state() == HttpResponse::State::header || response.state() == HttpResponse::State::body) {
    const bool in_header = response.state() == HttpResponse::State::header;
    // While in the header, any single byte wakes the read. In the body, the read waits for a full
    // chunk or for the last remaining bytes.
    set_low_mark(sock.fd, low_mark, in_header ? 1 : response.remaining());
    const ssize_t n = read_chunk(sock.fd, buffer);
    if (n <= 0) {
      std::printf(in_header ? "%d:%s - recv data from %s failed\n" : "%d:%s - recv data from %s  failed\n",
                  __LINE__, "http_get", host);
      return 0;
    }
    ++reads;
    const std::span<const uint8_t> body = response.feed({buffer, static_cast<size_t>(n)});
    if (in_header) {
      std::printf("%d:%s --rt:%d- socket read i:%d \n", __LINE__, "http_get", static_cast<int>(n), reads);
      // The announced length is printed as soon as end_header has parsed it, including when it was
      // then refused as too short.
      if (response.header_done() || response.state() == HttpResponse::State::failed) {
        if (response.content_length() > 0)
          std::printf("%d:%s --Content-Length::%" PRIu64 " \n", __LINE__, "http_get", response.content_length());
      }
    }
    if (response.state() == HttpResponse::State::failed) {
      switch (response.failure()) {
        case HttpResponse::Failure::no_length:
          std::printf("%d:%s - recv data from %s 4 failed\n", __LINE__, "http_get", host);
          break;
        case HttpResponse::Failure::not_ok:
          std::printf("%d:%s - %s answered status %d: nothing saved\n", __LINE__, "http_get", host,
                      response.status());
          break;
        case HttpResponse::Failure::too_short:
          std::printf("%d:%s - %" PRIu64 " bytes announced, below %" PRIu64 ": nothing saved\n", __LINE__,
                      "http_get", response.content_length(), telhub::cloud::kMinDownload);
          break;
        default:
          std::printf("%d:%s - bad response header from %s: nothing saved\n", __LINE__, "http_get", host);
          break;
      }
      return 0;
    }
    if (!body.empty()) {
      // Each slice is hashed before it is written, so the digest matches exactly the bytes handed
      // to the file.
      psMd5Update(&md5, body.data(), static_cast<uint32_t>(body.size()));
      if (!file.write(body)) {
        std::printf("%d:%s - write %s failed\n", __LINE__, "http_get", save_path);
        return 0;
      }
    }
    // Only the header has a total deadline. Once in the body, each read is bounded only by its own
    // 2 s.
    if (response.state() == HttpResponse::State::header && telhub::platform::steady_now() - started > kHeaderDeadline) {
      std::printf("%d:%s --rt:%d- \n", __LINE__, "http_get", static_cast<int>(n));
      std::printf("%d:%s - recv data from %s  timeout\n", __LINE__, "http_get", host);
      return 0;
    }
  }
  std::printf("%d:%s --rt:%d- \n", __LINE__, "http_get", reads);
  // Buffered data is written out here, so a late write error still fails the download.
  if (!file.close()) {
    std::printf("%d:%s - write %s failed\n", __LINE__, "http_get", save_path);
    return 0;
  }
  uint8_t digest[16];
  psMd5Final(&md5, digest);
  // The caller's digest is written only after a fully successful download.
  if (digest_out != nullptr) std::memcpy(digest_out, digest, sizeof digest);
  std::printf("Download ok ...\n");
  return 1;
}

}  // namespace

extern "C" int http_get(const char* host, uint16_t port, const char* path, const char* save_path,
                        uint8_t* digest_out) noexcept try {
  // Any exception, such as a failed allocation, becomes 0 through the function-try-block.
  if (host == nullptr || path == nullptr || save_path == nullptr) return 0;
  return download(host, port, path, save_path, digest_out);
} catch (...) {
  return 0;
}
