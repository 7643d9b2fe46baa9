#pragma once
// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial value
// all ones, final inversion).
#include <cstdint>

extern "C" {

// CRC of the data; with a previous CRC (the result of an earlier call) the
// computation continues over the new data as if both parts were one.
uint32_t crc32_compute(const uint8_t* data, uint32_t length, const uint32_t* previous) noexcept;

}  // extern "C"
