/*
 * Turns bytes into one SLIP frame and back again, in buffers that the caller sizes.
 */
#include "dfu/slip_enc.hpp"

extern "C" {

void encode_slip(uint8_t* dst, uint32_t* dst_len, const uint8_t* src, uint32_t len) noexcept {
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = src[i];
    // Example: data 01 C0 encodes as 01 DB DC C0.
    if (c == SLIP_END) {
      dst[n++] = SLIP_ESC;
      dst[n++] = SLIP_ESC_END;
    } else if (c == SLIP_ESC) {
      dst[n++] = SLIP_ESC;
      dst[n++] = SLIP_ESC_ESC;
    } else {
      dst[n++] = c;
    }
  }
  dst[n++] = SLIP_END;
  *dst_len = n;
}

int decode_slip(uint8_t* dst, uint32_t* dst_len, const uint8_t* src, uint32_t len) noexcept {
  uint32_t n = 0;
  bool escaped = false;
  *dst_len = 0;
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = src[i];
    if (c == SLIP_END) {
      if (escaped) return 1;
      *dst_len = n;
      return 0;
    }
    if (escaped) {
      escaped = false;
      if (c == SLIP_ESC) return 1;
      // Any other byte after ESC is kept unchanged.
      dst[n++] = c == SLIP_ESC_END ? uint8_t{SLIP_END} : c == SLIP_ESC_ESC ? uint8_t{SLIP_ESC} : c;
    } else if (c == SLIP_ESC) {
      escaped = true;
    } else {
      dst[n++] = c;
    }
  }
  *dst_len = n;
  return 1;
}

}  // extern "C"
