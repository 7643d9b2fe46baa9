#pragma once
// MD5 message digest (RFC 1321), fed incrementally.
#include <cstdint>

extern "C" {

// Running state of one digest. Plain data: copy it to fork a computation.
struct psMd5_t {
  uint32_t state[4];
  uint64_t length;     // bytes fed so far
  uint32_t pending;    // bytes waiting in block
  uint8_t block[64];
};

void psMd5Init(psMd5_t* md) noexcept;
void psMd5Update(psMd5_t* md, const unsigned char* data, uint32_t length) noexcept;
// Writes the 16-byte digest and returns 16; -1 for a missing argument.
// The state must be initialised again before it is fed anew.
int32_t psMd5Final(psMd5_t* md, unsigned char* digest) noexcept;

}  // extern "C"
