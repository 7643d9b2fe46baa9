#pragma once
// SLIP framing of the bootloader link (RFC 1055): no END before a frame, one
// after it; END inside the data goes as ESC ESC_END, ESC as ESC ESC_ESC.
#include <cstdint>

extern "C" {

enum : uint8_t { SLIP_END = 0xC0, SLIP_ESC = 0xDB, SLIP_ESC_END = 0xDC, SLIP_ESC_ESC = 0xDD };

// Encodes len bytes into dst (room for 2 * len + 1 bytes); *dst_len gets the
// encoded length, END included.
void encode_slip(uint8_t* dst, uint32_t* dst_len, const uint8_t* src, uint32_t len) noexcept;
// Decodes the frame at the start of src into dst (room for len bytes).
// 0 when a complete frame was decoded (*dst_len its length; an END as the
// first byte is an empty frame); 1 when the bytes end without END, when END
// follows ESC, or at two ESC in a row.
int decode_slip(uint8_t* dst, uint32_t* dst_len, const uint8_t* src, uint32_t len) noexcept;

}  // extern "C"
