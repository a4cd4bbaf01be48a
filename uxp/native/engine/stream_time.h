// A stream's time in seconds, and rounding that cannot overflow: shared by the window's start and
// its decoding.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdint>

namespace veltrane {

inline double secondsPerTick(const AVStream& stream) {
  return static_cast<double>(stream.time_base.num) / static_cast<double>(stream.time_base.den);
}

// llround of value held within [low, high]; a value out of range (or NaN, which counts as low)
// is clamped before rounding, so the rounding never overflows.
inline int64_t roundWithin(double value, int64_t low, int64_t high) {
  if (!(value > static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return std::llround(value);
}

// The packet's presentation stamp, or its decoding stamp when it has none.
inline int64_t packetTimestamp(const AVPacket& packet) {
  return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

}  // namespace veltrane
