// Windowed decoding: the decoded audio placed as one run that follows the steps its stamps
// confirm, a cut at the window start, leading silence where the stream starts late or steps
// forward, the resampler set up again wherever the frames change, and a stop at the window's
// count.
#include "engine/decode_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/decoding_start.h"
#include "engine/ffmpeg_owners.h"
#include "engine/run_placement.h"
#include "engine/stream_time.h"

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
// The most audio held while a step awaits the stamp that confirms it; a stream whose stamps stop
// must not be held whole.
constexpr double kLongestHoldSec = 1.0;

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

class WindowDecoder {
 public:
  WindowDecoder(WindowSource& source, double windowStart, int64_t targetCount,
                const DecodingStart& start, bool mayStartEarlier, DecodeResult& result)
      : source_(source),
        result_(result),
        windowStart_(windowStart),
        targetCount_(targetCount),
        mayStartEarlier_(mayStartEarlier),
        awaitingFirstPacket_(start.seeked),
        firstTimestamp_(start.firstTimestamp),
        fromFirstPacket_(!start.seeked),
        placement_(fromFirstPacket_, secondsPerTick(*source.stream)) {}

  // Decodes from the packet given when it holds the first packet to decode, then from the input.
  // Returns an empty text, or the failure of an allocation FFmpeg reports by a null result or of
  // setting the resampler up for changed frames.
  std::string run(AVPacket& packet, bool packetHeld) {
    Frame frame(av_frame_alloc());
    if (!frame) return "frame alloc failed";
    if (packetHeld) decodePacket(packet, *frame);
    while (!done_ && av_read_frame(source_.input, &packet) >= 0) decodePacket(packet, *frame);
    if (!done_) drain(*frame);
    return failure_;
  }

  // Where decoding should start again for more pre-roll, in the stream's time base; none when
  // the run went on.
  std::optional<int64_t> earlierStart() const { return earlierStart_; }

 private:
  void decodePacket(AVPacket& packet, AVFrame& frame) {
    if (packet.stream_index == source_.stream->index) {
      if (awaitingFirstPacket_) noteFirstPacket(packet);
      if (avcodec_send_packet(source_.decoder, &packet) == 0) receiveFrames(frame);
    }
    av_packet_unref(&packet);
  }

  // A seek that lands on the stream's first packet (priming stamped before the stream's start
  // included) decodes from the first packet after all, whose first frame's stamp is exact.
  void noteFirstPacket(const AVPacket& packet) {
    awaitingFirstPacket_ = false;
    const int64_t timestamp = packetTimestamp(packet);
    landingTimestamp_ = timestamp;
    if (timestamp != AV_NOPTS_VALUE && timestamp <= firstTimestamp_) {
      fromFirstPacket_ = true;
      placement_ = RunPlacement(true, secondsPerTick(*source_.stream));
    }
  }

  void drain(AVFrame& frame) {
    avcodec_send_packet(source_.decoder, nullptr);
    receiveFrames(frame);
    // No stamp follows to confirm a step: the frames held for one continue the run.
    placement_.dismissStep();
    releaseHeld(false);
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

  // Inside the window stamps are no longer consulted. Before it, a frame whose place depends on
  // a step that the next stamp will confirm or refute is held until then.
  void handleFrame(const AVFrame& frame) {
    if (started_) {
      feedFrame(frame, 0);
      return;
    }
    const RunPlacement::Place place =
        placement_.place(frameStamp(frame), frame.nb_samples, frame.sample_rate);
    if (place.verdict != RunPlacement::Verdict::none) {
      releaseHeld(place.verdict == RunPlacement::Verdict::step);
      if (done_) return;
    }
    if (!started_ && place.awaitsVerdict()) {
      hold(frame, place);
    } else {
      placeFrame(frame, place.begin);
    }
  }

  void hold(const AVFrame& frame, const RunPlacement::Place& place) {
    if (heldSeconds_ >= kLongestHoldSec) {
      placement_.dismissStep();
      releaseHeld(false);
      if (!done_) placeFrame(frame, place.begin);
      return;
    }
    Frame copy(av_frame_alloc());
    if (!copy || av_frame_ref(copy.get(), &frame) < 0) {
      fail("frame alloc failed");
      return;
    }
    held_.push_back({std::move(copy), place.begin, place.ifStep});
    heldSeconds_ += static_cast<double>(frame.nb_samples) / frame.sample_rate;
  }

  void releaseHeld(bool asStep) {
    for (const HeldFrame& held : held_) {
      if (done_) break;
      placeFrame(*held.frame, asStep ? held.ifStep : held.begin);
    }
    held_.clear();
    heldSeconds_ = 0;
  }

  // The frame at begin (NaN where no stamp places it): dropped when it ends before the window or
  // within half a sample of its start, else it opens the window. Such a frame gives nothing, so
  // the next one is placed by its own stamp, not laid after it: a step may follow. After a seek,
  // a frame that no stamp places is pre-roll; from the first packet, it opens the window.
  void placeFrame(const AVFrame& frame, double begin) {
    if (started_) {
      feedFrame(frame, 0);
      return;
    }
    const int count = frame.nb_samples;
    const double seconds = static_cast<double>(count) / frame.sample_rate;
    if (std::isnan(begin)) {
      if (!fromFirstPacket_) {
        preRollSec_ += seconds;
        return;
      }
      begin = windowStart_;
    }
    const int64_t skip = roundWithin((windowStart_ - begin) * frame.sample_rate, 0, count);
    if (skip == count) {
      preRollSec_ += seconds;
      return;
    }
    if (askForEarlierStart()) return;
    if (begin > windowStart_) {
      const int64_t silence =
          roundWithin(source_.outputRate * (begin - windowStart_), 0, targetCount_);
      result_.samples.insert(result_.samples.end(), static_cast<size_t>(silence), 0.0f);
    }
    started_ = true;
    feedFrame(frame, static_cast<int>(skip));
  }

  // Less than half the pre-roll decoded before the window (a gap in the stamps, or a seek that
  // landed late) leaves the decoder too little audio to settle on. An earlier start is asked
  // for once: from where the seek landed, or the window where that lies later, back by what the
  // pre-roll lacks.
  bool askForEarlierStart() {
    if (!mayStartEarlier_ || fromFirstPacket_ || landingTimestamp_ == AV_NOPTS_VALUE ||
        preRollSec_ >= kPreRollSec / 2) {
      return false;
    }
    const double tick = secondsPerTick(*source_.stream);
    const double from = std::min(static_cast<double>(landingTimestamp_), windowStart_ / tick);
    earlierStart_ = roundWithin(from - (kPreRollSec - preRollSec_) / tick, INT64_MIN, INT64_MAX);
    done_ = true;
    return true;
  }

  void fail(std::string failure) {
    failure_ = std::move(failure);
    done_ = true;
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
    std::string failure = setResamplerInput(source_, static_cast<AVSampleFormat>(frame.format),
                                            frame.ch_layout, frame.sample_rate);
    if (!failure.empty()) fail(std::move(failure));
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
  const bool mayStartEarlier_;
  std::vector<uint8_t*> planes_;  // one per plane of the first in-window frame
  std::vector<float> conversion_;
  bool awaitingFirstPacket_;
  const int64_t firstTimestamp_;
  bool fromFirstPacket_;
  RunPlacement placement_;  // of the frames before the window
  // A frame that awaits the verdict on a step, with where it begins either way.
  struct HeldFrame {
    Frame frame;
    double begin;
    double ifStep;
  };
  std::vector<HeldFrame> held_;
  double heldSeconds_ = 0;
  double preRollSec_ = 0;                      // audio decoded and dropped before the window
  int64_t landingTimestamp_ = AV_NOPTS_VALUE;  // of the first packet read after the seek
  std::optional<int64_t> earlierStart_;
  bool started_ = false;
  bool done_ = false;
  std::string failure_;
};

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
  const Packet packet(av_packet_alloc());
  if (!packet) {
    result.message = "packet alloc failed";
    return;
  }
  DecodingStart start = startBeforeWindow(source, windowStart, *packet);
  result.samples.reserve(reserveCount(source, windowStart, targetCount));

  WindowDecoder first(source, windowStart, targetCount, start, true, result);
  std::string failure = first.run(*packet, start.packetHeld);
  if (failure.empty() && first.earlierStart()) {
    start = startEarlier(source, start, *first.earlierStart());
    failure = WindowDecoder(source, windowStart, targetCount, start, false, result)
                  .run(*packet, start.packetHeld);
  }
  if (!failure.empty()) {
    result.samples.clear();
    result.message = failure;
    return;
  }
  result.ok = !result.samples.empty();
  if (!result.ok) result.message = "no samples decoded in the requested window";
}

}  // namespace veltrane
