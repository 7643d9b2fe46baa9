// Fuzz target: bytes from the BLE bootloader's line. decode_slip over the
// whole input, then the receive accumulation fed in pieces whose sizes the
// first bytes choose, as reads of the port would cut them. The decoded frame
// never exceeds its capacity, and the receiver never takes more than its
// buffer's room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dfu/slip_enc.hpp"
#include "dfu/uart_slip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(size + 1);
  uint32_t n = 0;
  if (decode_slip(out.data(), &n, data, static_cast<uint32_t>(size)) == 0 && n > size) std::abort();

  if (size < 1) return 0;
  const size_t cuts = std::min<size_t>(data[0] & 0x0F, size - 1);
  const uint8_t* cut = data + 1;
  const uint8_t* bytes = data + 1 + cuts;
  size_t left = size - 1 - cuts;
  uint8_t buffer[telhub::dfu::kSlipBufferSize];
  uint8_t frame[128];
  telhub::dfu::SlipReceiver receiver(buffer);
  using Status = telhub::dfu::SlipReceiver::Status;
  for (size_t i = 0; left > 0; ++i) {
    const size_t want = i < cuts ? std::max<size_t>(cut[i], 1) : left;
    const size_t piece = std::min({want, left, receiver.room()});
    std::copy_n(bytes, piece, receiver.tail());
    bytes += piece;
    left -= piece;
    uint32_t length = 0;
    const Status status = receiver.took(piece, frame, sizeof frame, &length);
    if (status == Status::frame && length > sizeof frame) std::abort();
    if (status != Status::more) break;
  }
  return 0;
}
