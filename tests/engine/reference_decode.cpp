// The reference decode: the libraries' plain decode loop from the first packet, every frame
// converted on its own terms and appended to the one before.
#include "tests/engine/reference_decode.h"

#include "engine/engine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::testing {
namespace {

// Each FFmpeg freer takes the address of a pointer, so every deleter frees through its own copy of
// the pointer the unique_ptr holds.
struct InputClose {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct CodecFree {
  void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Input = std::unique_ptr<AVFormatContext, InputClose>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Swr = std::unique_ptr<SwrContext, SwrFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  // Every failure names the path and the step that failed.
  throw std::runtime_error("reference decode of " + path + ": " + what);
}

Input openInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  // The raw pointer gets an owner only after the open succeeds; stream info is read next so that
  // codecpar is filled in for the decoder.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) fail(path, "open failed");
  Input input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) fail(path, "no stream info");
  return input;
}

AVStream* findAudioStream(const std::string& path, const AVFormatContext& input, int audioStream) {
  // position counts audio streams only, e.g. audioStream 1 in a file of video, audio, audio
  // returns the third stream; a negative value picks the first.
  int position = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (position++ == std::max(audioStream, 0)) return input.streams[i];
  }
  // fail never returns, so no return is needed after the loop.
  fail(path, "no such audio stream");
}

Codec openDecoder(const std::string& path, const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) fail(path, "no decoder");
  Codec decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) {
    fail(path, "decoder set-up failed");
  }
  // As the ffmpeg command does: the decoder stamps its frames past the priming it drops.
  decoder->pkt_timebase = stream.time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) fail(path, "decoder open failed");
  return decoder;
}

// Frames to one channel of float at their own rate: either all channels converted to planar float
// in their own layout and the picked plane kept, or libswresample's default mix to mono. The
// converter is made again whenever a frame's format, layout or rate differs from the one before.
class MonoConverter {
 public:
  MonoConverter(std::string path, int channel) : path_(std::move(path)), channel_(channel) {}
  // layout_ may own a channel map copied from a frame, which only av_channel_layout_uninit frees.
  ~MonoConverter() { av_channel_layout_uninit(&layout_); }
  MonoConverter(const MonoConverter&) = delete;
  MonoConverter& operator=(const MonoConverter&) = delete;

  // Appends the frame's kept channel, or silence where its layout lacks the channel.
  void convert(const AVFrame& frame, std::vector<float>& samples) {
    const auto count = static_cast<size_t>(frame.nb_samples);
    if (channel_ >= frame.ch_layout.nb_channels) {
      // Silence of the frame's length keeps later samples where they belong in time.
      samples.insert(samples.end(), count, 0.0f);
      return;
    }
    // The converter is built for the first frame and rebuilt whenever the format, rate or layout
    // changes.
    if (!swr_ || frame.format != format_ || frame.sample_rate != rate_ ||
        av_channel_layout_compare(&frame.ch_layout, &layout_) != 0) {
      configure(frame);
    }
    // The mix writes a single mono plane; a picked channel needs one plane per channel, e.g. three
    // planes of nb_samples floats for a three-channel frame, of which only the picked one is kept.
    const int planes = channel_ < 0 ? 1 : frame.ch_layout.nb_channels;
    std::vector<std::vector<float>> out(static_cast<size_t>(planes), std::vector<float>(count));
    std::vector<uint8_t*> pointers;
    for (auto& plane : out) pointers.push_back(reinterpret_cast<uint8_t*>(plane.data()));
    // Input and output rates are equal, so a full frame is expected back; any other count counts
    // as a failure.
    const int got = swr_convert(swr_.get(), pointers.data(), frame.nb_samples,
                                const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (got != frame.nb_samples) fail(path_, "conversion failed");
    const std::vector<float>& kept = out[channel_ < 0 ? 0 : static_cast<size_t>(channel_)];
    samples.insert(samples.end(), kept.begin(), kept.end());
  }

 private:
  void configure(const AVFrame& frame) {
    // Drops the old converter and layout before taking the frame's own.
    swr_.reset();
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) fail(path_, "layout copy failed");
    format_ = frame.format;
    rate_ = frame.sample_rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const bool mix = channel_ < 0;
    SwrContext* raw = nullptr;
    // The output is interleaved float mono for the mix or planar float in the frame's layout; the
    // input is the frame's layout and format; both sides run at the frame's rate.
    if (swr_alloc_set_opts2(&raw, mix ? &mono : &layout_,
                            mix ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP, rate_, &layout_,
                            static_cast<AVSampleFormat>(format_), rate_, 0, nullptr) < 0) {
      fail(path_, "converter alloc failed");
    }
    swr_.reset(raw);
    if (swr_init(swr_.get()) < 0) fail(path_, "converter init failed");
  }

  const std::string path_;
  const int channel_;
  Swr swr_;
  AVChannelLayout layout_{};
  // What the current converter was built for; NONE and 0 match no real frame before the first
  // configure.
  int format_ = AV_SAMPLE_FMT_NONE;
  int rate_ = 0;
};

// Mono float from one rate to another through libswresample, all of it: the converter's tail is
// flushed at the end.
std::vector<float> resampled(const std::vector<float>& samples, int inputRate, int outputRate) {
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outputRate, &mono, AV_SAMPLE_FMT_FLT,
                          inputRate, 0, nullptr) < 0) {
    throw std::runtime_error("reference decode: resampler alloc failed");
  }
  const Swr swr(raw);
  if (swr_init(swr.get()) < 0) throw std::runtime_error("reference decode: resampler init failed");
  const auto count = static_cast<int>(samples.size());
  // swr_get_out_samples gives an upper bound on what count input samples can yield; the vector is
  // then trimmed to what came out.
  std::vector<float> out(static_cast<size_t>(swr_get_out_samples(swr.get(), count)));
  auto* target = reinterpret_cast<uint8_t*>(out.data());
  const auto* source = reinterpret_cast<const uint8_t*>(samples.data());
  const int got = swr_convert(swr.get(), &target, static_cast<int>(out.size()), &source, count);
  if (got < 0) throw std::runtime_error("reference decode: resampling failed");
  out.resize(static_cast<size_t>(got));
  // Samples still buffered in the converter are bounded again with zero new input, then flushed by
  // converting a null input.
  std::vector<float> tail(static_cast<size_t>(swr_get_out_samples(swr.get(), 0)));
  target = reinterpret_cast<uint8_t*>(tail.data());
  const int flushed = swr_convert(swr.get(), &target, static_cast<int>(tail.size()), nullptr, 0);
  if (flushed < 0) throw std::runtime_error("reference decode: resampling failed");
  out.insert(out.end(), tail.begin(), tail.begin() + flushed);
  return out;
}

// The frame's timestamp in seconds, NaN when it has none.
double secondsOf(const AVFrame& frame, const AVStream& stream) {
  // The best-effort timestamp is preferred and pts taken only when it is missing.
  int64_t timestamp = frame.best_effort_timestamp;
  if (timestamp == AV_NOPTS_VALUE) timestamp = frame.pts;
  if (timestamp == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
  // E.g. a timestamp of 1024 in a time base of 1/48000 is about 0.0213 s.
  return static_cast<double>(timestamp) * av_q2d(stream.time_base);
}

}  // namespace

Difference differenceOf(const std::vector<float>& decoded, const std::vector<float>& expected,
                        float noise) {
  Difference difference;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Reads decoded at every index of expected, so decoded must be at least as long; both callers
    // ensure equal lengths first.
    const float by = std::fabs(decoded[i] - expected[i]);
    if (!(by > noise)) continue;
    // The post-increment records the first over-noise index only when the count was still 0.
    if (difference.count++ == 0) difference.first = i;
    difference.largest = std::max(difference.largest, by);
  }
  return difference;
}

LagSearch searchLags(const std::vector<float>& decoded, const ReferenceRun& run, double startSec,
                     double durationSec, const Leeway& leeway) {
  LagSearch search;
  // Starts at the largest count, so the first lag with a window of the right length becomes the
  // closest.
  search.atClosest.count = std::numeric_limits<size_t>::max();
  // E.g. a maxLag of 2 tries the five lags -2 to 2.
  for (int64_t lag = -leeway.maxLag; lag <= leeway.maxLag; ++lag) {
    const std::vector<float> expected = windowOf(run, startSec, durationSec, lag);
    if (expected.size() != decoded.size()) continue;  // a lag that runs past the stream's end
    const Difference difference = differenceOf(decoded, expected, leeway.noise);
    if (difference.count == 0) search.matching.push_back(lag);
    // Strictly less, so on a tie the earlier lag stays closest.
    if (difference.count < search.atClosest.count) {
      search.closest = lag;
      search.atClosest = difference;
    }
  }
  return search;
}

size_t leadingZeros(const std::vector<float>& samples) {
  // Counts exact zeros before the first nonzero sample, or every sample when all are zero.
  return static_cast<size_t>(
      std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0.0f; }) -
      samples.begin());
}

ReferenceRun referenceRun(const std::string& path, int audioStream, int channel, int rate) {
  const Input input = openInput(path);
  const AVStream* stream = findAudioStream(path, *input, audioStream);
  const Codec decoder = openDecoder(path, *stream);
  MonoConverter converter(path, channel);
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  // Allocation failure is reported as std::bad_alloc, not through fail.
  if (!packet || !frame) throw std::bad_alloc();

  ReferenceRun run;
  run.rate = rate;
  // Takes every frame the decoder has ready; called after each packet that is sent and once more
  // after the flush.
  auto receiveFrames = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      const double stampSec = secondsOf(*frame, *stream);
      // Only the first frame sets the start and, when no positive rate was asked for, the windows'
      // rate.
      if (run.stretches.empty()) {
        run.startSec = std::isnan(stampSec) ? 0.0 : stampSec;
        if (run.rate <= 0) run.rate = frame->sample_rate;
      }
      run.frames.push_back({stampSec, frame->nb_samples, frame->sample_rate});
      // A new stretch begins only when the rate changes; a change of format or layout stays in the
      // same stretch and just rebuilds the converter.
      if (run.stretches.empty() || run.stretches.back().rate != frame->sample_rate) {
        run.stretches.push_back({frame->sample_rate, {}});
      }
      converter.convert(*frame, run.stretches.back().samples);
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    // Packets of other streams, or ones the decoder refuses, are skipped, but each packet is
    // unreferenced whatever happens to it.
    if (packet->stream_index == stream->index &&
        avcodec_send_packet(decoder.get(), packet.get()) == 0) {
      receiveFrames();
    }
    av_packet_unref(packet.get());
  }
  // A null packet puts the decoder into draining, so the frames it still holds come out in the
  // last receiveFrames.
  avcodec_send_packet(decoder.get(), nullptr);
  receiveFrames();
  if (run.stretches.empty()) fail(path, "no frame decoded");
  return run;
}

std::vector<float> windowOf(const ReferenceRun& run, double startSec, double durationSec,
                            int64_t lag) {
  if (lag != 0 && run.stretches.size() > 1) {
    // Shifting by samples is meaningful only at one rate throughout.
    throw std::invalid_argument("reference decode: a lag needs a run of one rate");
  }
  // E.g. 0.25 s at 48000 Hz gives a count of 12000.
  const auto count = static_cast<size_t>(std::llround(durationSec * run.rate));
  // Leading zeros for the part of the window before the run: a run starting at 0.5 s and a window
  // at 0.0 s at 48000 Hz give 24000 minus lag, clamped to 0…count.
  std::vector<float> window(static_cast<size_t>(std::clamp<int64_t>(
                                std::llround((run.startSec - startSec) * run.rate) - lag, 0,
                                static_cast<int64_t>(count))),
                            0.0f);
  double stretchStart = run.startSec;
  for (const ReferenceStretch& stretch : run.stretches) {
    const auto size = static_cast<int64_t>(stretch.samples.size());
    // The first sample to take from this stretch: a window at 1.0 s in a stretch that starts at
    // 0.5 s at 48000 Hz gives 24000 plus lag, clamped to the stretch; a window that starts before
    // the stretch gives 0.
    const int64_t first =
        std::clamp<int64_t>(std::llround((startSec - stretchStart) * stretch.rate) + lag, 0, size);
    const std::vector<float> cut(stretch.samples.begin() + first, stretch.samples.end());
    // The whole rest of a stretch at another rate is resampled, and any excess is cut off at the
    // end.
    const std::vector<float> kept =
        stretch.rate == run.rate ? cut : resampled(cut, stretch.rate, run.rate);
    window.insert(window.end(), kept.begin(), kept.end());
    // Once the window holds enough samples, later stretches are not needed.
    if (window.size() >= count) break;
    // The next stretch starts where this one ends, e.g. 96000 samples at 48000 Hz puts it 2 s
    // later.
    stretchStart += static_cast<double>(size) / stretch.rate;
  }
  // Trims to count; the window stays shorter only when the run ends inside it.
  window.resize(std::min(window.size(), count));
  return window;
}

std::vector<float> referenceWindow(const std::string& path, int audioStream, int channel,
                                   double startSec, double durationSec, int rate) {
  return windowOf(referenceRun(path, audioStream, channel, rate), startSec, durationSec);
}

::testing::AssertionResult windowEqualsReference(const std::string& path, int audioStream,
                                                 int channel, double startSec, double durationSec,
                                                 const Leeway& leeway) {
  // The engine picks the rate (0), and the reference is then cut at the rate the engine reported,
  // so both sides count samples the same way.
  const DecodeResult result = decodeMono(path, audioStream, channel, startSec, durationSec, 0);
  if (!result.ok) return ::testing::AssertionFailure() << "decodeMono failed: " << result.message;
  const ReferenceRun run = referenceRun(path, audioStream, channel, result.sampleRate);
  const std::vector<float> expected = windowOf(run, startSec, durationSec);
  // A length mismatch is reported before any lag is tried, since every lag search would pass over
  // all lags.
  if (result.samples.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << result.samples.size() << " samples where the reference has " << expected.size();
  }
  const LagSearch search = searchLags(result.samples, run, startSec, durationSec, leeway);
  // Exactly one matching lag is success, and with the default leeway that one lag can only be 0.
  if (search.matching.size() == 1) return ::testing::AssertionSuccess();
  // Several matching lags mean the samples do not fix the window's position.
  if (search.matching.size() > 1) {
    return ::testing::AssertionFailure()
           << "the window equals the reference at " << search.matching.size() << " lags, "
           << search.matching.front() << " to " << search.matching.back();
  }
  // The diagnostics describe the difference at lag 0 whatever the closest lag turned out to be.
  const Difference atZero = differenceOf(result.samples, expected, leeway.noise);
  auto failure = ::testing::AssertionFailure();
  failure << atZero.count << " of " << expected.size() << " samples differ by more than "
          << leeway.noise << ", the first at " << atZero.first << ", by up to " << atZero.largest;
  // Differing counts of leading zeros show a window placed too early or too late against the run's
  // start.
  const size_t zeros = leadingZeros(result.samples), expectedZeros = leadingZeros(expected);
  if (zeros != expectedZeros) {
    failure << "; the window opens with " << zeros << " zeros where the reference has "
            << expectedZeros;
  }
  if (leeway.maxLag > 0) {
    failure << "; the closest of the lags " << -leeway.maxLag << " to " << leeway.maxLag << " is "
            << search.closest << ", where " << search.atClosest.count << " differ";
  }
  return failure;
}

}  // namespace veltrane::testing
