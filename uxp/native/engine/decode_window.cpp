// Windowed decoding: one second of pre-roll before the window, a cut at the window start,
// leading silence where the stream starts late, and a stop at the window's sample count.
#include "engine/decode_window.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane {
namespace {

// 2^63: the first double that llround can no longer fit into a signed 64-bit integer.
constexpr double kRoundLimit = 9223372036854775808.0;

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

class WindowDecoder {
 public:
  WindowDecoder(const WindowSource& source, double windowStart, int64_t targetCount,
                DecodeResult& result)
      : source_(source),
        result_(result),
        windowStart_(windowStart),
        targetCount_(targetCount),
        bytesPerSample_(av_get_bytes_per_sample(source.sampleFormat)),
        planar_(av_sample_fmt_is_planar(source.sampleFormat) != 0),
        stride_(static_cast<int64_t>(bytesPerSample_) * (planar_ ? 1 : source.inputChannels)),
        planes_(planar_ ? source.inputChannels : 1, nullptr) {}

  // Returns an empty text, or the failure of an allocation FFmpeg reports by a null result.
  std::string run() {
    Packet packet(av_packet_alloc());
    if (!packet) return "packet alloc failed";
    Frame frame(av_frame_alloc());
    if (!frame) return "frame alloc failed";
    readPackets(*packet, *frame);
    if (!done_) drain(*frame);
    return {};
  }

 private:
  void readPackets(AVPacket& packet, AVFrame& frame) {
    while (!done_ && av_read_frame(source_.input, &packet) >= 0) {
      if (packet.stream_index == source_.stream->index &&
          avcodec_send_packet(source_.decoder, &packet) == 0) {
        receiveFrames(frame);
      }
      av_packet_unref(&packet);
    }
  }

  void drain(AVFrame& frame) {
    avcodec_send_packet(source_.decoder, nullptr);
    receiveFrames(frame);
    if (!done_) feed(nullptr, 0);
  }

  void receiveFrames(AVFrame& frame) {
    while (!done_ && avcodec_receive_frame(source_.decoder, &frame) == 0) handleFrame(frame);
  }

  // The resampler was set up for one format, channel count and rate; a frame that differs
  // would make it read past the frame's planes, so it is left out.
  bool matchesSetUp(const AVFrame& frame) const {
    return frame.format == source_.sampleFormat &&
           frame.ch_layout.nb_channels == source_.inputChannels &&
           frame.sample_rate == source_.inputRate;
  }

  double frameTime(const AVFrame& frame) const {
    int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) timestamp = frame.pts;
    if (timestamp == AV_NOPTS_VALUE) return windowStart_;
    return static_cast<double>(timestamp) * secondsPerTick(*source_.stream);
  }

  void handleFrame(const AVFrame& frame) {
    if (!matchesSetUp(frame)) return;
    // extended_data rather than data: planar audio with more than eight channels keeps its
    // planes beyond the eighth there.
    if (started_) {
      feed(frame.extended_data, frame.nb_samples);
      return;
    }
    const int count = frame.nb_samples;
    const double time = frameTime(frame);
    if (windowStart_ >= time + static_cast<double>(count) / source_.inputRate) return;

    const int64_t skip = roundWithin((windowStart_ - time) * source_.inputRate, 0, count);
    if (time > windowStart_) {
      const int64_t silence =
          roundWithin(source_.outputRate * (time - windowStart_), 0, targetCount_);
      result_.samples.insert(result_.samples.end(), static_cast<size_t>(silence), 0.0f);
    }
    started_ = true;
    if (skip < count) feedFrom(frame, static_cast<int>(skip));
  }

  void feedFrom(const AVFrame& frame, int skip) {
    for (size_t k = 0; k < planes_.size(); ++k)
      planes_[k] = frame.extended_data[k] + skip * stride_;
    feed(planes_.data(), frame.nb_samples - skip);
  }

  // Converts count input samples per channel (or flushes the resampler for null planes) and
  // appends no more than what the window still lacks.
  void feed(uint8_t* const* planes, int count) {
    const int64_t delay = swr_get_delay(source_.resampler, source_.inputRate);
    const int64_t needed =
        av_rescale_rnd(delay + count, source_.outputRate, source_.inputRate, AV_ROUND_UP);
    const int capacity = static_cast<int>(std::min<int64_t>(needed, INT_MAX - 32)) + 32;
    conversion_.resize(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    auto* out = reinterpret_cast<uint8_t*>(conversion_.data());
    const int got =
        swr_convert(source_.resampler, &out, capacity, const_cast<const uint8_t**>(planes), count);
    if (got <= 0) return;

    std::vector<float>& samples = result_.samples;
    const int64_t missing = targetCount_ - static_cast<int64_t>(samples.size());
    const int64_t take = std::min<int64_t>(std::max<int64_t>(missing, 0), got);
    samples.insert(samples.end(), conversion_.begin(), conversion_.begin() + take);
    if (static_cast<int64_t>(samples.size()) >= targetCount_) done_ = true;
  }

  const WindowSource& source_;
  DecodeResult& result_;
  const double windowStart_;
  const int64_t targetCount_;
  const int bytesPerSample_;
  const bool planar_;
  const int64_t stride_;
  std::vector<uint8_t*> planes_;  // one per plane of the first in-window frame
  std::vector<float> conversion_;
  bool started_ = false;
  bool done_ = false;
};

// Decoding starts one second before the window so that codecs that need pre-roll are settled.
void seekBeforeWindow(const WindowSource& source, double windowStart) {
  const double seekTime = windowStart - 1.0 > 0 ? windowStart - 1.0 : 0.0;
  const int64_t timestamp = roundWithin(seekTime / secondsPerTick(*source.stream), 0, INT64_MAX);
  if (av_seek_frame(source.input, source.stream->index, timestamp, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(source.decoder);
  }
}

}  // namespace

void decodeWindow(const WindowSource& source, double startSec, double durationSec,
                  DecodeResult& result) {
  // Also a NaN startSec starts the window at 0.
  const double windowStart = startSec >= 0 ? startSec : 0.0;
  seekBeforeWindow(source, windowStart);

  const double exactCount = durationSec * source.outputRate;
  if (!(exactCount < kRoundLimit)) {
    result.message = "durationSec too large";
    return;
  }
  const int64_t targetCount = std::llround(exactCount);
  result.samples.reserve(static_cast<size_t>(targetCount));

  const std::string failure = WindowDecoder(source, windowStart, targetCount, result).run();
  if (!failure.empty()) {
    result.samples.clear();
    result.message = failure;
    return;
  }
  result.ok = !result.samples.empty();
  if (!result.ok) result.message = "no samples decoded in the requested window";
}

}  // namespace veltrane
