// Windowed decoding: one second of pre-roll before the window (from the file's first packet when
// that reaches the start), the decoded audio placed as one run, a cut at the window start,
// leading silence where the stream starts late or jumps, the resampler set up again wherever the
// frames change, and a stop at the window's count.
#include "engine/decode_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/run_placement.h"

namespace veltrane {
namespace {

// 2^63: the first double that llround can no longer fit into a signed 64-bit integer.
constexpr double kRoundLimit = 9223372036854775808.0;
// What the resampler may deliver beyond the rescaled count it is asked for.
constexpr int kConversionMargin = 32;
// The most samples reserved before reading, over eleven minutes at 48 kHz: a window asked for
// beyond what the stream holds, or a header that lies, must not take memory it will never fill.
// Longer windows grow as they fill.
constexpr int64_t kReserveCap = int64_t{1} << 25;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// llround of value held within [low, high]; a value out of range (or NaN, which counts as low)
// is clamped before rounding, so the rounding never overflows.
int64_t roundWithin(double value, int64_t low, int64_t high) {
  if (!(value > static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return std::llround(value);
}

double secondsPerTick(const AVStream& stream) {
  return static_cast<double>(stream.time_base.num) / static_cast<double>(stream.time_base.den);
}

// Where the stream ends on its own timeline, or NaN when neither it nor the container says.
double streamEndSec(const AVFormatContext& input, const AVStream& stream) {
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    const double start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    return (start + static_cast<double>(stream.duration)) * secondsPerTick(stream);
  }
  if (input.duration != AV_NOPTS_VALUE && input.duration > 0) {
    const double start = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
    return (start + static_cast<double>(input.duration)) / AV_TIME_BASE;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The samples to reserve: the window, but no more than the stream can still hold past the
// window start, nor than the cap.
size_t reserveCount(const WindowSource& source, double windowStart, int64_t targetCount) {
  int64_t count = std::min(targetCount, kReserveCap);
  const double endSec = streamEndSec(*source.input, *source.stream);
  if (!std::isnan(endSec)) {
    count = roundWithin(std::ceil((endSec - windowStart) * source.outputRate), 0, count);
  }
  return static_cast<size_t>(std::max<int64_t>(count, 0));
}

// Where decoding starts: after a seek, the first packet read tells whether the seek landed on the
// stream's first packet.
struct DecodingStart {
  bool seeked = false;
  int64_t streamStart = 0;  // in the stream's time base, as known before the seek
};

class WindowDecoder {
 public:
  WindowDecoder(WindowSource& source, double windowStart, int64_t targetCount, DecodingStart start,
                DecodeResult& result)
      : source_(source),
        result_(result),
        windowStart_(windowStart),
        targetCount_(targetCount),
        awaitingFirstPacket_(start.seeked),
        streamStart_(start.streamStart),
        placement_(!start.seeked) {}

  // Returns an empty text, or the failure of an allocation FFmpeg reports by a null result or of
  // setting the resampler up for changed frames.
  std::string run() {
    Packet packet(av_packet_alloc());
    if (!packet) return "packet alloc failed";
    Frame frame(av_frame_alloc());
    if (!frame) return "frame alloc failed";
    readPackets(*packet, *frame);
    if (!done_) drain(*frame);
    return failure_;
  }

 private:
  void readPackets(AVPacket& packet, AVFrame& frame) {
    while (!done_ && av_read_frame(source_.input, &packet) >= 0) {
      if (packet.stream_index == source_.stream->index) {
        if (awaitingFirstPacket_) noteFirstPacket(packet);
        if (avcodec_send_packet(source_.decoder, &packet) == 0) receiveFrames(frame);
      }
      av_packet_unref(&packet);
    }
  }

  // A seek that lands where the stream starts (priming stamped before it included) decodes from
  // the first packet after all, whose first frame's stamp is exact.
  void noteFirstPacket(const AVPacket& packet) {
    awaitingFirstPacket_ = false;
    const int64_t timestamp = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (timestamp != AV_NOPTS_VALUE && timestamp <= streamStart_) placement_ = RunPlacement(true);
  }

  void drain(AVFrame& frame) {
    avcodec_send_packet(source_.decoder, nullptr);
    receiveFrames(frame);
    if (!done_) feed(nullptr, 0);
  }

  void receiveFrames(AVFrame& frame) {
    while (!done_ && avcodec_receive_frame(source_.decoder, &frame) == 0) handleFrame(frame);
  }

  // The frame's stamp in seconds, or NaN when it has none (decoders that return several frames
  // for one packet stamp the first alone).
  double frameStamp(const AVFrame& frame) const {
    int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) timestamp = frame.pts;
    if (timestamp == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(timestamp) * secondsPerTick(*source_.stream);
  }

  void handleFrame(const AVFrame& frame) {
    if (started_) {
      feedFrame(frame, 0);
      return;
    }
    const int count = frame.nb_samples;
    const double placed = placement_.place(frameStamp(frame), count, frame.sample_rate);
    // Only a first frame without a stamp is left unplaced: it takes the window start.
    const double time = std::isnan(placed) ? windowStart_ : placed;
    if (windowStart_ >= time + static_cast<double>(count) / frame.sample_rate) return;

    const int64_t skip = roundWithin((windowStart_ - time) * frame.sample_rate, 0, count);
    if (time > windowStart_) {
      const int64_t silence =
          roundWithin(source_.outputRate * (time - windowStart_), 0, targetCount_);
      result_.samples.insert(result_.samples.end(), static_cast<size_t>(silence), 0.0f);
    }
    started_ = true;
    if (skip < count) feedFrame(frame, static_cast<int>(skip));
  }

  bool resamplerReads(const AVFrame& frame) const {
    return frame.format == source_.sampleFormat && frame.sample_rate == source_.inputRate &&
           av_channel_layout_compare(&frame.ch_layout, &source_.inputLayout.layout) == 0;
  }

  // A frame unlike the ones before: what the resampler holds of them is flushed into the window
  // first, then it is set up afresh for this frame, at the same output rate.
  bool setUpResamplerFor(const AVFrame& frame) {
    feed(nullptr, 0);
    if (done_) return false;
    failure_ = setResamplerInput(source_, static_cast<AVSampleFormat>(frame.format),
                                 frame.ch_layout, frame.sample_rate);
    done_ = !failure_.empty();
    return !done_;
  }

  // Feeds the frame from sample skip on. extended_data rather than data: planar audio with more
  // than eight channels keeps its planes beyond the eighth there.
  void feedFrame(const AVFrame& frame, int skip) {
    if (!resamplerReads(frame) && !setUpResamplerFor(frame)) return;
    if (skip == 0) {
      feed(frame.extended_data, frame.nb_samples);
      return;
    }
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = frame.ch_layout.nb_channels;
    const int64_t stride =
        static_cast<int64_t>(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
    planes_.assign(static_cast<size_t>(planar ? channels : 1), nullptr);
    for (size_t k = 0; k < planes_.size(); ++k) {
      planes_[k] = frame.extended_data[k] + skip * stride;
    }
    feed(planes_.data(), frame.nb_samples - skip);
  }

  // Converts count input samples per channel (or flushes the resampler for null planes) and
  // appends them. The resampler is asked for no more than the window still lacks: it keeps the
  // rest of its input, so a frame rescaled to a huge count takes no memory of that size.
  void feed(uint8_t* const* planes, int count) {
    std::vector<float>& samples = result_.samples;
    const int64_t missing = targetCount_ - static_cast<int64_t>(samples.size());
    const int64_t delay = swr_get_delay(*source_.resampler, source_.inputRate);
    const int64_t needed =
        av_rescale_rnd(delay + count, source_.outputRate, source_.inputRate, AV_ROUND_UP);
    const int capacity = static_cast<int>(std::clamp<int64_t>(std::min(needed, missing), 0,
                                                              INT_MAX - kConversionMargin)) +
                         kConversionMargin;
    conversion_.resize(static_cast<size_t>(capacity));
    auto* out = reinterpret_cast<uint8_t*>(conversion_.data());
    const int got =
        swr_convert(*source_.resampler, &out, capacity, const_cast<const uint8_t**>(planes), count);
    if (got <= 0) return;

    const int64_t take = std::min<int64_t>(std::max<int64_t>(missing, 0), got);
    samples.insert(samples.end(), conversion_.begin(), conversion_.begin() + take);
    if (static_cast<int64_t>(samples.size()) >= targetCount_) done_ = true;
  }

  WindowSource& source_;
  DecodeResult& result_;
  const double windowStart_;
  const int64_t targetCount_;
  std::vector<uint8_t*> planes_;  // one per plane of the first in-window frame
  std::vector<float> conversion_;
  bool awaitingFirstPacket_;
  const int64_t streamStart_;
  RunPlacement placement_;  // of the frames before the window
  bool started_ = false;
  bool done_ = false;
  std::string failure_;
};

// Decoding starts one second before the window so that codecs that need pre-roll are settled.
// Where that second reaches the start, the input stays at the file's first packet: a seek to 0
// would pass over packets stamped before 0, such as AAC's priming in MP4.
DecodingStart seekBeforeWindow(const WindowSource& source, double windowStart) {
  const double seekTime = windowStart - 1.0;
  if (!(seekTime > 0)) return {};
  // Taken before the seek and the reads after it, from which the demuxer may guess a start.
  const int64_t start = source.stream->start_time;
  const int64_t timestamp = roundWithin(seekTime / secondsPerTick(*source.stream), 0, INT64_MAX);
  if (av_seek_frame(source.input, source.stream->index, timestamp, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(source.decoder);
  }
  return {true, start != AV_NOPTS_VALUE ? start : 0};
}

}  // namespace

std::string setResamplerInput(WindowSource& source, AVSampleFormat format,
                              const AVChannelLayout& layout, int rate) {
  ChannelLayout copy;
  if (av_channel_layout_copy(&copy.layout, &layout) < 0) return "channel layout copy failed";
  std::string failure = configureResampler(source.resampler, {format, &copy.layout, rate},
                                           source.outputRate, source.channel);
  if (!failure.empty()) return failure;
  source.sampleFormat = format;
  source.inputRate = rate;
  std::swap(source.inputLayout.layout, copy.layout);  // the old one is released with copy
  return {};
}

void decodeWindow(WindowSource& source, double startSec, double durationSec, DecodeResult& result) {
  const double exactCount = durationSec * source.outputRate;
  if (!(exactCount < kRoundLimit)) {
    result.message = "durationSec too large";
    return;
  }
  const int64_t targetCount = std::llround(exactCount);
  if (static_cast<uint64_t>(targetCount) > result.samples.max_size()) {
    throw std::length_error("window longer than a vector of floats can hold");
  }
  // Also a NaN startSec starts the window at 0.
  const double windowStart = startSec >= 0 ? startSec : 0.0;
  const DecodingStart start = seekBeforeWindow(source, windowStart);
  result.samples.reserve(reserveCount(source, windowStart, targetCount));

  const std::string failure = WindowDecoder(source, windowStart, targetCount, start, result).run();
  if (!failure.empty()) {
    result.samples.clear();
    result.message = failure;
    return;
  }
  result.ok = !result.samples.empty();
  if (!result.ok) result.message = "no samples decoded in the requested window";
}

}  // namespace veltrane
