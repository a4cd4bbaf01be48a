// Where decoding starts for a window: one second before it, so that codecs that need pre-roll
// have settled, or at the stream's first packet where that second reaches back to it or a seek
// cannot land.
#pragma once

#include <cstdint>

#include "engine/decode_window.h"

namespace veltrane {

// How far before the window a seek aims, so that codecs that need pre-roll have settled.
constexpr double kPreRollSec = 1.0;

struct DecodingStart {
  // Decoding starts where a seek landed; the first packet read there tells whether that is the
  // stream's first packet.
  bool seeked = false;
  int64_t seekTarget = 0;  // in the stream's time base
  // Of the stream's first packet, in its time base; where that packet has none, the stream's
  // start time, else 0.
  int64_t firstTimestamp = 0;
  // The packet given holds the stream's first packet, read but not decoded: decoding starts
  // with it.
  bool packetHeld = false;
};

// Moves the input to where decoding the window starting at windowStart begins, reading into
// packet on the way.
DecodingStart startBeforeWindow(const WindowSource& source, double windowStart, AVPacket& packet);

// Moves the input back to timestamp, or to the stream's first packet where that lies before it,
// when the start before found too little audio before the window. The decoder is flushed either
// way.
DecodingStart startEarlier(const WindowSource& source, const DecodingStart& before,
                           int64_t timestamp);

}  // namespace veltrane
