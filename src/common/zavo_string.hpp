#pragma once
// Byte order, bit reversal, the CRC-16/ARC of the BLE and MCU frames and the
// hex text of 16-byte values. Every helper has an SDK twin with the same
// behaviour; both names stay callable.
#include <cstdint>

extern "C" {

// 1 when the host stores numbers big-endian, 0 on the little-endian module.
int checkCPUenDian(void) noexcept;
int checkCPUendian(void) noexcept;

// Host order <-> big-endian (network) order.
uint32_t m_htonL(uint32_t value) noexcept;
uint32_t m_ntohL(uint32_t value) noexcept;
uint16_t m_htonS(uint16_t value) noexcept;
uint16_t m_ntohS(uint16_t value) noexcept;
uint32_t m_htonl(uint32_t value) noexcept;
uint32_t m_ntohl(uint32_t value) noexcept;
uint16_t m_htons(uint16_t value) noexcept;
uint16_t m_ntohs(uint16_t value) noexcept;

// Reverses the bits of one byte / one half-word: *out = reversed(*in).
void InvertUINT8(uint8_t* out, const uint8_t* in) noexcept;
void InvertUint8(uint8_t* out, const uint8_t* in) noexcept;
void InvertUINT16(uint16_t* out, const uint16_t* in) noexcept;
void InvertUint16(uint16_t* out, const uint16_t* in) noexcept;

// Prints "check_int_size is ok\r".
void check_int_SIZE(void) noexcept;
void check_int_size(void) noexcept;

// CRC-16/ARC (polynomial 0x8005 reflected, initial 0, no final XOR) in the
// low 16 bits of the result; 0 for no data.
unsigned int crc16_IBM(const uint8_t* data, unsigned int length) noexcept;
unsigned int crc16_ibm(const uint8_t* data, unsigned int length) noexcept;

// 32 hex digits -> 16 bytes, the first digit of a pair in the high nibble.
// 1 on success; 0 (output untouched) for a missing argument, a text shorter
// than 32 digits or a character that is not a hex digit.
int encode_32to16(const char* text, uint8_t* out) noexcept;

// 16 bytes -> 32 lower-case hex digits, no terminator. 0 for a missing argument.
int decode_16to32(const uint8_t* in, char* out) noexcept;

}  // extern "C"
