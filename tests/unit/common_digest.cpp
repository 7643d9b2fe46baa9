// CRC-16/ARC, CRC-32 and MD5, and the MD5 digests of files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "common/crc32.hpp"
#include "common/md5.hpp"
#include "common/zavo_common.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using telhub::test::TempRoot;

// Views a string's bytes as uint8_t without copying; the pointer is valid only while the string
// lives.
const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Lowercase hex of size bytes; snprintf writes two digits and a terminator into pair, which is why
// pair has three chars.
std::string hex(const uint8_t* digest, size_t size = 16) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

TEST(Crc16Arc, CheckValues) {
  struct Case {
    std::string data;
    unsigned crc;
  };
  // 0xBB3D over the digits 123456789 is the published CRC-16/ARC check value; a single zero byte
  // leaves the register at 0, and a single 0x01 gives 0xC0C1.
  const Case cases[] = {
      {"", 0x0000},
      {"123456789", 0xBB3D},
      {"abc", 0x9738},
      {std::string(1, '\0'), 0x0000},
      {std::string(1, '\x01'), 0xC0C1},
  };
  for (const Case& c : cases) {
    const unsigned crc = crc16_IBM(bytes(c.data), static_cast<unsigned>(c.data.size()));
    // crc16_ibm and crc16_IBM must agree on every input.
    EXPECT_EQ(crc16_ibm(bytes(c.data), static_cast<unsigned>(c.data.size())), crc);
    // The result must fit in 16 bits.
    EXPECT_EQ(crc >> 16, 0u);
    EXPECT_EQ(crc, c.crc) << c.data;
  }
  // A null buffer yields 0 even with a nonzero length.
  EXPECT_EQ(crc16_IBM(nullptr, 5), 0u);
}

// The textbook form of CRC-16/ARC: bit-reverse each
// byte into the high byte, shift left with 0x8005, bit-reverse the result.
unsigned crc16_by_definition(const uint8_t* data, size_t length) {
  uint16_t reg = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t reflected = 0;
    // Reflects the input byte so the left-shifting loop computes the reflected CRC.
    InvertUint8(&reflected, &data[i]);
    reg ^= static_cast<uint16_t>(reflected << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // One step per bit: shift left, and when the bit shifted out was set, xor in the polynomial
      // 0x8005.
      reg = (reg & 0x8000) != 0 ? static_cast<uint16_t>((reg << 1) ^ 0x8005) : static_cast<uint16_t>(reg << 1);
    }
  }
  uint16_t out = 0;
  // Reflecting the 16-bit register puts the result back in the reflected form that crc16_IBM
  // returns.
  InvertUint16(&out, &reg);
  return out;
}

TEST(Crc16Arc, MatchesTheBitwiseDefinition) {
  // A fixed seed gives the same inputs on each run; lengths 0, 13, … 299 cover an empty input and
  // many odd sizes.
  std::mt19937 random(7);
  for (size_t length = 0; length < 300; length += 13) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(random());
    EXPECT_EQ(crc16_IBM(bytes(data), static_cast<unsigned>(length)), crc16_by_definition(bytes(data), length));
  }
}

TEST(Crc32, CheckValueAndContinuation) {
  const std::string digits = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for 123456789; a null third argument starts a
  // fresh CRC, and zero bytes give 0.
  EXPECT_EQ(crc32_compute(bytes(digits), 9, nullptr), 0xCBF43926u);
  EXPECT_EQ(crc32_compute(bytes(digits), 0, nullptr), 0u);
  // Passing the CRC of the first split bytes as the starting value and feeding the rest must equal
  // one call over all nine bytes, for each split from 0 to 9.
  for (uint32_t split = 0; split <= 9; ++split) {
    const uint32_t first = crc32_compute(bytes(digits), split, nullptr);
    EXPECT_EQ(crc32_compute(bytes(digits) + split, 9 - split, &first), 0xCBF43926u) << split;
  }
}

struct Md5Case {
  std::string message;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Feeds the message to psMd5Update in chunks of piece bytes, the last one shorter, then finalises
// and returns lowercase hex; psMd5Final returns the digest size, 16.
std::string md5_in_pieces(const std::string& message, size_t piece) {
  psMd5_t md;
  psMd5Init(&md);
  for (size_t at = 0; at < message.size(); at += piece) {
    psMd5Update(&md, bytes(message) + at, static_cast<uint32_t>(std::min(piece, message.size() - at)));
  }
  uint8_t digest[16];
  EXPECT_EQ(psMd5Final(&md, digest), 16);
  return hex(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  for (const Md5Case& c : kRfc1321) {
    EXPECT_EQ(md5_in_pieces(c.message, 1000), c.digest) << '"' << c.message << '"';
    // Chunks of 1000 feed each message whole; chunks of 1 feed it a byte at a time.
    EXPECT_EQ(md5_in_pieces(c.message, 1), c.digest) << '"' << c.message << '"';
  }
}

TEST(Md5, AnySplitOfTheInputGivesTheSameDigest) {
  // Lengths around the 56- and 64-byte marks of the padding.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
    const std::string message(length, 'm');
    const std::string whole = md5_in_pieces(message, 1000);
    for (size_t piece = 1; piece <= length; ++piece) {
      // Every chunk size from 1 to the length must reproduce the one-call digest, so partial
      // blocks carry over correctly across the padding boundaries.
      ASSERT_EQ(md5_in_pieces(message, piece), whole) << length << "/" << piece;
    }
  }
  // The well-known digest of a million 'a' bytes, fed in 4096-byte chunks.
  EXPECT_EQ(md5_in_pieces(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, MissingArguments) {
  uint8_t digest[16];
  psMd5_t md;
  psMd5Init(&md);
  // Updates with a null buffer or a null context are ignored, and both finals with a null argument
  // return -1 without finalising, since the last call still yields the empty-input digest.
  psMd5Update(&md, nullptr, 5);
  psMd5Update(nullptr, digest, 5);
  EXPECT_EQ(psMd5Final(&md, nullptr), -1);
  EXPECT_EQ(psMd5Final(nullptr, digest), -1);
  EXPECT_EQ(psMd5Final(&md, digest), 16);
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

class FileDigest : public ::testing::Test {
 protected:
  void SetUp() override { telhub::platform::set_root(root_.root().string()); }
  TempRoot root_;
};

std::string md5sum(const std::filesystem::path& file) {
  // Runs the system md5sum on the file; its first 32 output characters are the hex digest, and a
  // shorter read yields an empty string, which the caller's size check rejects.
  const std::string command = "md5sum '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  char out[33] = "";
  if (pipe != nullptr) {
    if (std::fread(out, 1, 32, pipe) != 32) out[0] = '\0';
    ::pclose(pipe);
  }
  return out;
}

TEST_F(FileDigest, FilesAgreeWithMd5sum) {
  std::mt19937 random(11);
  // Sizes around the 128- and 1024-byte reading blocks, and a large file.
  for (size_t size : {0u, 1u, 128u, 1023u, 1024u, 2048u, 3u * 1024 * 1024 + 77}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    root_.write("/iot/lib/image.bin", content);
    const std::string expected = md5sum(root_.path("/iot/lib/image.bin"));
    ASSERT_EQ(expected.size(), 32u);

    uint8_t digest[16] = {};
    EXPECT_EQ(get_file_md5("/iot/lib/image.bin", digest), 1);
    EXPECT_EQ(hex(digest), expected) << size;
    char text[34];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(compute_file_md5("/iot/lib/image.bin", text), 1);
    EXPECT_EQ(std::string(text), expected) << size;
    // compute_file_md5 writes 32 hex characters and a terminator; the byte after them keeps its
    // filler.
    EXPECT_EQ(text[33], 'x');  // 33 bytes written, no more
  }
}

TEST_F(FileDigest, UnreadableSourcesFail) {
  // Logging is set up before capture so that the open and read error lines checked at the end are
  // printed.
  mLogInit(2, 1);
  uint8_t digest[16] = {};
  char text[33] = "";
  CaptureStdout();
  EXPECT_EQ(get_file_md5("/iot/lib/missing", digest), 0);
  EXPECT_EQ(compute_file_md5("/iot/lib/missing", text), 0);
  // A directory opens but cannot be read.
  std::filesystem::create_directories(root_.path("/iot/lib/dir"));
  EXPECT_EQ(get_file_md5("/iot/lib/dir", digest), 0);
  EXPECT_EQ(compute_file_md5("/iot/lib/dir", text), 0);
  // A null path or a null output also returns 0.
  EXPECT_EQ(get_file_md5(nullptr, digest), 0);
  EXPECT_EQ(compute_file_md5("/iot/lib/dir", nullptr), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("- open /iot/lib/missing failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("open error"), std::string::npos) << out;
  EXPECT_NE(out.find("read error"), std::string::npos) << out;
  mLogInit(0, 1);
}

}  // namespace
