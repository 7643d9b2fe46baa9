// Any bytes as an NTP reply: its evaluation and the clock it would set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cloud/sntp_handle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telhub::cloud;
  const NtpReply reply = evaluate_ntp_reply({data, size});
  if (reply.verdict == NtpVerdict::ok) {
    if (size < kNtpHeaderSize || reply.transmit_seconds == 0) std::abort();
    const int offset = size > 48 ? static_cast<int8_t>(data[48]) : 0;
    if (const auto seconds = clock_from_ntp(reply.transmit_seconds, offset); seconds && *seconds < 0) std::abort();
  }
  return 0;
}
