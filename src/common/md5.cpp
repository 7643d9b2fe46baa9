/*
 * Computes MD5 incrementally. Update hashes 64-byte blocks straight from the caller's data while
 * nothing is buffered, and otherwise fills the state's block buffer first. Final pads and appends
 * the bit count through Update itself, then writes the four state words little-endian. Each
 * block's 64 steps are unrolled at compile time through index sequences. The state struct carries
 * the running words, the byte count and the partial block between calls.
 */
#include "common/md5.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr std::array<uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations, four per round.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// Message words are little-endian whatever the host byte order.
uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One of the 64 steps (RFC 1321, 3.4), unrolled at compile time: the round
// function, the message word and the rotation are constants of the step.
template <int I>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* x) {
  constexpr int round = I / 16;
  // Message word per round: I, (5I+1) mod 16, (3I+5) mod 16, (7I) mod 16. For step 17 (round 1)
  // that is 86 mod 16 = 6.
  constexpr int k = round == 0 ? I : round == 1 ? (5 * I + 1) % 16 : round == 2 ? (3 * I + 5) % 16 : (7 * I) % 16;
  uint32_t f = 0;
  if constexpr (round == 0) {
    f = d ^ (b & (c ^ d));  // (b & c) | (~b & d)
  } else if constexpr (round == 1) {
    f = c ^ (d & (b ^ c));  // (b & d) | (c & ~d)
  } else if constexpr (round == 2) {
    f = b ^ c ^ d;
  } else {
    f = c ^ (b | ~d);
  }
  // The rotation is chosen by round and position within the group of four: step 17 uses kShift[4 +
  // 1] = 9.
  a = b + std::rotl(a + f + kSine[I] + x[k], kShift[round * 4 + I % 4]);
}

// Sixteen groups of four steps, the registers turning one place each step.
template <size_t... G>
inline void steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x, std::index_sequence<G...>) {
  ((step<4 * G>(a, b, c, d, x), step<4 * G + 1>(d, a, b, c, x), step<4 * G + 2>(c, d, a, b, x),
    step<4 * G + 3>(b, c, d, a, x)),
   ...);
}

void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  // The block's result is added to the incoming state rather than replacing it.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  steps(a, b, c, d, x, std::make_index_sequence<16>{});
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void psMd5Init(psMd5_t* md) noexcept {
  if (md == nullptr) return;
  md->state[0] = 0x67452301;
  md->state[1] = 0xefcdab89;
  md->state[2] = 0x98badcfe;
  md->state[3] = 0x10325476;
  md->length = 0;
  md->pending = 0;
  std::memset(md->block, 0, sizeof md->block);
}

void psMd5Update(psMd5_t* md, const unsigned char* data, uint32_t length) noexcept {
  if (md == nullptr || data == nullptr) return;
  // Length is counted up front; Final derives the bit count from it.
  md->length += length;
  while (length > 0) {
    // Whole blocks skip the copy only when the buffer is empty, which keeps the buffered bytes in
    // order.
    if (md->pending == 0 && length >= 64) {
      transform(md->state, data);
      data += 64;
      length -= 64;
      continue;
    }
    const uint32_t take = std::min<uint32_t>(64 - md->pending, length);
    std::memcpy(md->block + md->pending, data, take);
    md->pending += take;
    data += take;
    length -= take;
    if (md->pending == 64) {
      transform(md->state, md->block);
      md->pending = 0;
    }
  }
}

int32_t psMd5Final(psMd5_t* md, unsigned char* digest) noexcept {
  if (md == nullptr || digest == nullptr) return -1;
  const uint64_t bits = md->length * 8;
  // Padding: one 1 bit, zeros up to 56 bytes in the last block, the bit count.
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  static constexpr uint8_t kPad[64] = {0x80};
  // Pads until pending reaches 56 within a block. With 50 pending that is 6 bytes; with 60 pending
  // it is 60, filling this block and 56 bytes of the next.
  const uint32_t pad = md->pending < 56 ? 56 - md->pending : 120 - md->pending;
  // These calls add to length too, which is why bits was taken before them.
  psMd5Update(md, kPad, pad);
  psMd5Update(md, tail, 8);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, md->state[i]);
  return 16;
}

}  // extern "C"
