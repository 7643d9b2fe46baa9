#pragma once
// What the lock link (the bike's controllers asking) and the MCU link (the
// phone app asking) answer alike, and the frame helpers their handlers share.
// Each link passes the way it sends a reply.
#include <cstddef>
#include <cstdint>
#include <span>

namespace telhub::bikebus {

// Sends a reply to frame: destination and source swapped, same key.
using ReplyFn = void (*)(const uint8_t* frame, std::span<const uint8_t> data);

// At least a frame's head and tail.
bool is_frame(const uint8_t* frame, int length);
// Data bytes the frame really holds: its data length, but never more than the
// bytes it was given with (the handlers are exported and may be called with
// anything).
size_t data_held(const uint8_t* frame, int length);
// The frame's data when it holds the bytes a handler reads; otherwise the
// frame is logged and ignored (nullptr).
const uint8_t* data_for(const uint8_t* frame, int length, size_t need, const char* who);

// The shared answers: 0 when there is no frame, else 1 (also when the value
// was not available and nothing was sent).
int answer_imei(const uint8_t* frame, int length, ReplyFn reply);
int answer_sn(const uint8_t* frame, int length, ReplyFn reply);
int answer_iccid(const uint8_t* frame, int length, ReplyFn reply);
// The working mode: a request with data sets it (stored as 0 or 1) and has
// its byte echoed; one without reads it.
int answer_working_mode(const uint8_t* frame, int length, ReplyFn reply);
// The LTE signal quality (CSQ).
int answer_csq(const uint8_t* frame, int length, ReplyFn reply);
// A fixed 01 (LTE network up, BLE connected).
int answer_on(const uint8_t* frame, int length, ReplyFn reply);
// Longitude then latitude × 10^6, int32 little-endian (a cleared record when
// positioning has no fix to give).
int answer_position(const uint8_t* frame, int length, ReplyFn reply);
// The acceleration record, each axis × 10000, little-endian: int32 when
// is_signed (NaN 0, saturating), else uint32 (a negative product or NaN 0).
int answer_acceleration(const uint8_t* frame, int length, ReplyFn reply, bool is_signed);

}  // namespace telhub::bikebus
