// Where decoding starts. The stream's first packet is read before the seek: a seek aimed before
// it would fail or land past it (Matroska has no cue before its first cluster), and its stamp
// tells afterwards whether a seek landed on it.
#include "engine/decoding_start.h"

#include <algorithm>

#include "engine/stream_time.h"

namespace veltrane {
namespace {

// Reads the chosen stream's first packet into packet; false at the end of the input.
bool readFirstPacket(const WindowSource& source, AVPacket& packet) {
  while (av_read_frame(source.input, &packet) >= 0) {
    if (packet.stream_index == source.stream->index) return true;
    av_packet_unref(&packet);
  }
  return false;
}

bool seekTo(const WindowSource& source, int64_t timestamp) {
  if (av_seek_frame(source.input, source.stream->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
    return false;
  }
  avcodec_flush_buffers(source.decoder);
  return true;
}

}  // namespace

DecodingStart startBeforeWindow(const WindowSource& source, double windowStart, AVPacket& packet) {
  DecodingStart start;
  const double seekTime = windowStart - kPreRollSec;
  // A second that reaches the start keeps the input at the first packet: a seek to 0 would pass
  // over packets stamped before 0, such as AAC's priming in MP4.
  if (!(seekTime > 0) || !readFirstPacket(source, packet)) return start;
  start.packetHeld = true;

  const int64_t first = packetTimestamp(packet);
  const int64_t target = roundWithin(seekTime / secondsPerTick(*source.stream), 0, INT64_MAX);
  if (first != AV_NOPTS_VALUE && target <= first) return start;
  const int64_t streamStart = source.stream->start_time;
  start.firstTimestamp = first != AV_NOPTS_VALUE         ? first
                         : streamStart != AV_NOPTS_VALUE ? streamStart
                                                         : 0;
  start.seekTarget = target;
  // A failed seek may have read on; back at the first packet, decoding starts from it.
  if (seekTo(source, target) || (first != AV_NOPTS_VALUE && seekTo(source, first))) {
    start.seeked = true;
    start.packetHeld = false;
    av_packet_unref(&packet);
  }
  // Otherwise the input cannot seek at all: the first packet is decoded first, and reading goes
  // on from where the failed seeks left the input.
  return start;
}

DecodingStart startEarlier(const WindowSource& source, const DecodingStart& before,
                           int64_t timestamp) {
  DecodingStart start = before;
  start.seekTarget = std::max(timestamp, before.firstTimestamp);
  // Should the input refuse, the seek that served before serves again.
  if (!seekTo(source, start.seekTarget) && !seekTo(source, before.seekTarget)) {
    avcodec_flush_buffers(source.decoder);  // it may have been drained at the end of the input
  }
  return start;
}

}  // namespace veltrane
