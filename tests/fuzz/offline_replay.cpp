// Any file content through the offline replay's record reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloud/sntp_handle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using telhub::cloud::OfflineRecords;
  size_t at = 0;
  OfflineRecords records([&](uint8_t* into, size_t n) {
    // Each read copies what remains, up to n, so the reader sees the input in order and gets 0
    // once it is used up; with size 10, at 8 and n 4, count is 2.
    const size_t count = std::min(n, size - at);
    std::memcpy(into, data + at, count);
    at += count;
    return count;
  });
  while (records.next() == OfflineRecords::Next::record) {
    const auto record = records.record();
    // Any record handed out must lie within the reader's size bounds and begin with 0x5E.
    if (record.size() < OfflineRecords::kMinRecord || record.size() > OfflineRecords::kMaxRecord || record[0] != 0x5E) {
      std::abort();
    }
  }
  return 0;
}
