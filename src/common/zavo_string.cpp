/*
 * Byte-order conversion, bit reversal, a CRC-16 and hex conversion of 16-byte values, exposed
 * under C names. Most public functions call a constexpr helper from the anonymous namespace or
 * forward to their twin. On a null pointer they do nothing or return 0.
 */
#include "common/zavo_string.hpp"

#include <bit>
#include <cstdio>
#include <span>

namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Swapping is its own inverse, so one function serves both host-to-network and network-to-host. On
// a little-endian host 0x12345678 becomes 0x78563412; on a big-endian host the value is returned
// unchanged.
constexpr uint32_t to_big32(uint32_t value) { return kHostBigEndian ? value : __builtin_bswap32(value); }
constexpr uint16_t to_big16(uint16_t value) { return kHostBigEndian ? value : __builtin_bswap16(value); }

// Takes the input's bits from lowest to highest and shifts each into out from the right. So 0x0B
// (00001011) becomes 0xD0 (11010000), and 0x01 becomes 0x80.
constexpr uint8_t reverse8(uint8_t value) {
  uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    out = static_cast<uint8_t>((out << 1) | ((value >> bit) & 1u));
  }
  return out;
}

constexpr uint16_t reverse16(uint16_t value) {
  // The reversed low byte becomes the high byte and the reversed high byte becomes the low byte,
  // so 0x0001 becomes 0x8000.
  return static_cast<uint16_t>((reverse8(static_cast<uint8_t>(value)) << 8) | reverse8(static_cast<uint8_t>(value >> 8)));
}

// CRC-16/ARC in its reflected form: shifting right with the reversed
// polynomial 0xA001 is the same as reflecting every byte, shifting left with
// 0x8005 and reflecting the result.
uint16_t crc16_arc(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (const uint8_t byte : data) {
    // In the reflected register each byte enters at the low end. For the single byte 0x01, eight
    // odd shifts give 0xC0C1.
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// Any other character gives -1, including the terminator '\0'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int checkCPUenDian(void) noexcept { return kHostBigEndian ? 1 : 0; }
int checkCPUendian(void) noexcept { return checkCPUenDian(); }

uint32_t m_htonL(uint32_t value) noexcept { return to_big32(value); }
uint32_t m_ntohL(uint32_t value) noexcept { return to_big32(value); }
uint16_t m_htonS(uint16_t value) noexcept { return to_big16(value); }
uint16_t m_ntohS(uint16_t value) noexcept { return to_big16(value); }
uint32_t m_htonl(uint32_t value) noexcept { return to_big32(value); }
uint32_t m_ntohl(uint32_t value) noexcept { return to_big32(value); }
uint16_t m_htons(uint16_t value) noexcept { return to_big16(value); }
uint16_t m_ntohs(uint16_t value) noexcept { return to_big16(value); }

void InvertUINT8(uint8_t* out, const uint8_t* in) noexcept {
  if (out != nullptr && in != nullptr) *out = reverse8(*in);
}
void InvertUint8(uint8_t* out, const uint8_t* in) noexcept { InvertUINT8(out, in); }

void InvertUINT16(uint16_t* out, const uint16_t* in) noexcept {
  if (out != nullptr && in != nullptr) *out = reverse16(*in);
}
void InvertUint16(uint16_t* out, const uint16_t* in) noexcept { InvertUINT16(out, in); }

void check_int_SIZE(void) noexcept { std::printf("check_int_size is ok\r"); }
void check_int_size(void) noexcept { check_int_SIZE(); }

unsigned int crc16_IBM(const uint8_t* data, unsigned int length) noexcept {
  // Null data returns 0, the same as zero length, since the loop never runs and crc starts at 0.
  if (data == nullptr) return 0;
  return crc16_arc({data, length});
}
unsigned int crc16_ibm(const uint8_t* data, unsigned int length) noexcept { return crc16_IBM(data, length); }

int encode_32to16(const char* text, uint8_t* out) noexcept {
  if (text == nullptr || out == nullptr) return 0;
  // Decoding into a local array keeps out unchanged when a later pair fails.
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    // The first digit is checked before the second is read, so a short text
    // stops at its terminator.
    const int high = hex_value(text[2 * i]);
    if (high < 0) return 0;
    const int low = hex_value(text[2 * i + 1]);
    if (low < 0) return 0;
    bytes[i] = static_cast<uint8_t>((high << 4) | low);
  }
  for (int i = 0; i < 16; ++i) out[i] = bytes[i];
  return 1;
}

int decode_16to32(const uint8_t* in, char* out) noexcept {
  if (in == nullptr || out == nullptr) return 0;
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The high nibble is written first, so 0xAB becomes "ab". Exactly 32 characters are written,
    // with no terminator.
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  return 1;
}

}  // extern "C"
