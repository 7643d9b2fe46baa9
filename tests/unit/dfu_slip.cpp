// SLIP framing, the receive accumulation and the CRC-32 of the BLE update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.hpp"
#include "dfu/dfu.hpp"
#include "dfu/dfu_serial.hpp"
#include "dfu/slip_enc.hpp"
#include "dfu/uart_slip.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// encode_slip replaces 0xC0 with 0xDB 0xDC and 0xDB with 0xDB 0xDD, passes other bytes unchanged,
// and closes the frame with one 0xC0. So 3 input bytes become 6 output bytes, which fits in
// out[8].
TEST(Slip, EncodesEscapesAndEndsWithEnd) {
  const Bytes data = {0xC0, 0xDB, 0x01};
  uint8_t out[8] = {};
  uint32_t n = 0;
  encode_slip(out, &n, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
}

TEST(Slip, DecodesTheFrameAtTheStart) {
  struct Case {
    Bytes in;
    int result;
    Bytes frame;
  };
  // A result of 0 means a frame was decoded into out with its length in n. A result of 1 means no
  // frame: an END is still missing, or an escape is followed by something other than 0xDC or 0xDD.
  // The last case shows that decoding stops at the first END and the bytes after it are ignored.
  const Case cases[] = {
      {{0xC0}, 0, {}},                                    // a lone END is an empty frame
      {{0x60, 0xDB, 0xDB}, 1, {}},                        // two ESC in a row stop decoding
      {{0x60, 0xDB, 0xDB, 0x01, 0xC0}, 1, {}},            // ... even with an END later
      {{0x60, 0xDB, 0xC0}, 1, {}},                        // END after ESC
      {{0x60, 0x01}, 1, {}},                              // no END yet
      {{0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0xC0}, 0, {0xC0, 0xDB, 0xDC, 0xDD}},
      {{0x60, 0x09, 0x01, 0x05, 0xC0, 0x77, 0xC0}, 0, {0x60, 0x09, 0x01, 0x05}},
  };
  for (const Case& c : cases) {
    uint8_t out[16] = {};
    // n starts at 99, not 0, so the lone-END case passes only if decode_slip sets the length to 0
    // itself.
    uint32_t n = 99;
    EXPECT_EQ(decode_slip(out, &n, c.in.data(), static_cast<uint32_t>(c.in.size())), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(out, out + n), c.frame);
    }
  }
}

TEST(Slip, ReceiverNeverTakesMoreThanItsRoomAndRefusesLongFrames) {
  using Status = telhub::dfu::SlipReceiver::Status;
  // The receiver works in place on this caller-owned buffer. tail() points at its free part and
  // room() gives the free size. took(count, ...) reports how many bytes were just written at
  // tail() and decodes into dst.
  uint8_t buffer[telhub::dfu::kSlipBufferSize];
  uint8_t dst[128];
  uint32_t n = 0;
  {
    // Incomplete escapes fill the buffer: overflow after exactly 257 bytes.
    telhub::dfu::SlipReceiver receiver(buffer);
    Status status = Status::more;
    size_t fed = 0;
    while (status == Status::more) {
      // Pieces are capped by room() so the loop never writes past the buffer; with 257 bytes of
      // room the pieces are 100, 100 and 57.
      const size_t piece = std::min<size_t>(100, receiver.room());
      std::fill_n(receiver.tail(), piece, 0xDB);
      fed += piece;
      status = receiver.took(piece, dst, sizeof dst, &n);
    }
    EXPECT_EQ(status, Status::overflow);
    EXPECT_EQ(fed, telhub::dfu::kSlipBufferSize);
  }
  {
    // 200 data bytes and END: a complete frame, but longer than the response buffer.
    telhub::dfu::SlipReceiver receiver(buffer);
    // These 201 bytes are written without checking room(), which holds only because the buffer is
    // larger than 201. The 200 decoded bytes exceed dst's 128, so took reports too_long instead of
    // frame.
    std::fill_n(receiver.tail(), 200, 0x55);
    receiver.tail()[200] = 0xC0;
    EXPECT_EQ(receiver.took(201, dst, sizeof dst, &n), Status::too_long);
  }
  {
    telhub::dfu::SlipReceiver receiver(buffer);
    // A frame split over two took calls: the first piece has no END, so the receiver keeps it and
    // answers more. The second piece completes the frame, giving the four decoded bytes.
    const uint8_t part1[] = {0x60, 0x09};
    const uint8_t part2[] = {0x01, 0x07, 0xC0};
    std::copy(std::begin(part1), std::end(part1), receiver.tail());
    EXPECT_EQ(receiver.took(2, dst, sizeof dst, &n), Status::more);
    std::copy(std::begin(part2), std::end(part2), receiver.tail());
    ASSERT_EQ(receiver.took(3, dst, sizeof dst, &n), Status::frame);
    EXPECT_EQ(Bytes(dst, dst + n), (Bytes{0x60, 0x09, 0x01, 0x07}));
  }
}

// 0xCBF43926 is the well-known CRC-32 check value of "123456789". A null previous CRC starts a
// fresh sum, and passing the CRC of the first 4 bytes continues it over the other 5.
TEST(Crc32, MatchesZlibWholeAndInPieces) {
  const auto* text = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(crc32_compute(text, 9, nullptr), 0xCBF43926u);
  const uint32_t first = crc32_compute(text, 4, nullptr);
  EXPECT_EQ(crc32_compute(text + 4, 5, &first), 0xCBF43926u);
  // The transfer's running CRC starts from 0: the same as no previous CRC.
  const uint32_t zero = 0;
  EXPECT_EQ(crc32_compute(text, 9, &zero), 0xCBF43926u);
}

TEST(DfuWrites, SizeFollowsTheMtuUpToTheFrameLimit) {
  // An MTU of 131 gives 64 and an MTU of 1000 is capped at 127. A tiny MTU of 5 still gives 1
  // rather than 0.
  EXPECT_EQ(telhub::dfu::write_size_for_mtu(131), 64u);
  EXPECT_EQ(telhub::dfu::write_size_for_mtu(1000), 127u);
  EXPECT_EQ(telhub::dfu::write_size_for_mtu(5), 1u);
}

// parse_manifest returns the image count or -1 and records each image in the global dfu_objects.
// The rejected cases cover dat_file before bin_file, keys that are longer or shorter than the
// known ones, three images, a key after manifest, truncated text and a top level that is not an
// object.
TEST(Manifest, ShapesAndKeyOrder) {
  struct Case {
    const char* text;
    int images;
    int32_t first_kind;
  };
  const Case cases[] = {
      {R"({"manifest":{"application":{"bin_file":"a.bin","dat_file":"a.dat"}}})", 1, DFU_IMAGE_APPLICATION},
      {R"({"manifest":{"softdevice":{"bin_file":"s.bin","dat_file":"s.dat"},)"
       R"("application":{"bin_file":"a.bin","dat_file":"a.dat"}}})", 2, DFU_IMAGE_SOFTDEVICE},
      {R"({"manifest":{"softdevice_bootloader":{"bin_file":"x.bin","dat_file":"x.dat",)"
       R"("info_read_only_metadata":{"bl_size":1024,"sd_size":2048}}}})", 1, DFU_IMAGE_SOFTDEVICE_BOOTLOADER},
      {R"({"manifest":{"application":{"dat_file":"a.dat","bin_file":"a.bin"}}})", -1, 0},  // key order
      {R"({"manifest":{"applications":{"bin_file":"a.bin","dat_file":"a.dat"}}})", -1, 0},  // whole keys
      {R"({"manifest":{"app":{"bin_file":"a.bin","dat_file":"a.dat"}}})", -1, 0},
      {R"({"manifest":{"application":{"bin_file":"a.bin","dat_file":"a.dat"},)"
       R"("bootloader":{"bin_file":"b.bin","dat_file":"b.dat"},)"
       R"("softdevice":{"bin_file":"s.bin","dat_file":"s.dat"}}})", -1, 0},  // three images
      {R"({"manifest":{"application":{"bin_file":"a.bin","dat_file":"a.dat"}},"x":1})", -1, 0},
      {R"({"manifest":)", -1, 0},
      {R"([1,2,3])", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(telhub::dfu::parse_manifest(c.text, std::char_traits<char>::length(c.text)), c.images);
    if (c.images > 0) {
      EXPECT_EQ(dfu_objects[0].kind, c.first_kind);
      ASSERT_NE(dfu_objects[0].bin_file, nullptr);
      // Every bin name here is one letter followed by ".bin", so dropping the first character
      // leaves the extension.
      EXPECT_EQ(std::string(dfu_objects[0].bin_file).substr(1), ".bin");
    }
  }
  // Called once after all the cases, to release the image objects that parsing recorded.
  telhub::dfu::free_dfu_objects();
}

}  // namespace
