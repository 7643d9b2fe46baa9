/*
 * Computes CRC-32 one byte at a time through a 256-entry table built at compile time.
 */
#include "common/crc32.hpp"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

extern "C" {

uint32_t crc32_compute(const uint8_t* data, uint32_t length, const uint32_t* previous) noexcept {
  // Undoing the earlier call's final inversion resumes its running register, so chained calls
  // match one call over both parts.
  uint32_t crc = previous != nullptr ? ~*previous : 0xFFFFFFFFu;
  if (data != nullptr) {
    for (uint32_t i = 0; i < length; ++i) crc = kTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

}  // extern "C"
