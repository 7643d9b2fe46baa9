// Any bytes as a download's response, fed to the response reader in pieces
// the input chooses: the first byte seeds the piece sizes (1 to 64 bytes, or
// up to 600 for a seed with its high bit set). The body handed out never
// exceeds the announced length, is never handed out before the header is
// complete, and comes out the same as for the whole response in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/http_get.hpp"

namespace {

using telhub::cloud::HttpResponse;

std::string run(const uint8_t* data, size_t size, uint8_t seed, HttpResponse& response) {
  std::string body;
  size_t at = 0;
  uint32_t state = seed * 2654435761u + 1;
  const size_t largest = (seed & 0x80) != 0 ? 600 : 64;
  while (at < size) {
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min(size - at, 1 + (state >> 16) % largest);
    const auto out = response.feed({data + at, piece});
    if (!out.empty() && !response.header_done()) std::abort();
    body.append(reinterpret_cast<const char*>(out.data()), out.size());
    at += piece;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HttpResponse pieces;
  const std::string body = run(data + 1, size - 1, data[0], pieces);
  HttpResponse whole;
  const auto out = whole.feed({data + 1, size - 1});
  const std::string once(reinterpret_cast<const char*>(out.data()), out.size());
  if (body != once || pieces.state() != whole.state() || pieces.failure() != whole.failure()) std::abort();
  if (pieces.header_done()) {
    if (pieces.status() != 200 || pieces.content_length() < telhub::cloud::kMinDownload) std::abort();
    if (body.size() + pieces.remaining() != pieces.content_length()) std::abort();
  } else if (!body.empty()) {
    std::abort();
  }
  return 0;
}
