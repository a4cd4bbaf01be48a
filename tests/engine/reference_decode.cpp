// The reference decode: the libraries' plain decode loop from the first packet, every frame
// converted on its own terms and written where its timestamp puts it.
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
#include <memory>
#include <stdexcept>

namespace veltrane::testing {
namespace {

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
  throw std::runtime_error("reference decode of " + path + ": " + what);
}

Input openInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) fail(path, "open failed");
  Input input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) fail(path, "no stream info");
  return input;
}

AVStream* findAudioStream(const std::string& path, const AVFormatContext& input, int audioStream) {
  int position = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (position++ == std::max(audioStream, 0)) return input.streams[i];
  }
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

// One frame to one channel of float: either all channels converted to planar float in their own
// layout and the picked plane kept, or libswresample's default mix to mono. The converter is
// made again whenever a frame's format or layout differs from the one before.
class MonoConverter {
 public:
  MonoConverter(std::string path, int channel) : path_(std::move(path)), channel_(channel) {}
  ~MonoConverter() { av_channel_layout_uninit(&layout_); }
  MonoConverter(const MonoConverter&) = delete;
  MonoConverter& operator=(const MonoConverter&) = delete;

  std::vector<float> convert(const AVFrame& frame) {
    const auto count = static_cast<size_t>(frame.nb_samples);
    if (channel_ >= frame.ch_layout.nb_channels) return std::vector<float>(count, 0.0f);
    if (!swr_ || frame.format != format_ || frame.sample_rate != rate_ ||
        av_channel_layout_compare(&frame.ch_layout, &layout_) != 0) {
      configure(frame);
    }
    const int planes = channel_ < 0 ? 1 : frame.ch_layout.nb_channels;
    std::vector<std::vector<float>> out(static_cast<size_t>(planes), std::vector<float>(count));
    std::vector<uint8_t*> pointers;
    for (auto& plane : out) pointers.push_back(reinterpret_cast<uint8_t*>(plane.data()));
    const int got = swr_convert(swr_.get(), pointers.data(), frame.nb_samples,
                                const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (got != frame.nb_samples) fail(path_, "conversion failed");
    return out[channel_ < 0 ? 0 : static_cast<size_t>(channel_)];
  }

 private:
  void configure(const AVFrame& frame) {
    swr_.reset();
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) fail(path_, "layout copy failed");
    format_ = frame.format;
    rate_ = frame.sample_rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const bool mix = channel_ < 0;
    SwrContext* raw = nullptr;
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
  int format_ = AV_SAMPLE_FMT_NONE;
  int rate_ = 0;
};

// The window being filled: frames are written at their timestamps, and a frame whose timestamp
// lies within one tick of where the one before ended continues it, since a timestamp states a
// position only to its tick (Matroska's milliseconds).
class Timeline {
 public:
  Timeline(const AVStream& stream, double startSec, double durationSec)
      : secondsPerTick_(av_q2d(stream.time_base)), startSec_(startSec), durationSec_(durationSec) {}

  // Writes the frame's samples; returns false once the frames lie past the window's end.
  bool place(const AVFrame& frame, const std::vector<float>& samples) {
    if (rate_ == 0) {
      rate_ = frame.sample_rate;
      window_.assign(static_cast<size_t>(std::llround(durationSec_ * rate_)), 0.0f);
    } else if (frame.sample_rate != rate_) {
      throw std::runtime_error("reference decode: the sample rate changes midstream");
    }
    const int64_t at = positionOf(frame);
    const auto size = static_cast<int64_t>(window_.size());
    for (int64_t i = std::max<int64_t>(0, -at); i < static_cast<int64_t>(samples.size()); ++i) {
      if (at + i >= size) break;
      window_[static_cast<size_t>(at + i)] = samples[static_cast<size_t>(i)];
    }
    end_ = at + static_cast<int64_t>(samples.size());
    furthest_ = std::max(furthest_, end_);
    placedAny_ = true;
    return at < size;
  }

  std::vector<float> take() {
    window_.resize(static_cast<size_t>(std::clamp<int64_t>(furthest_, 0, window_.size())));
    return std::move(window_);
  }

 private:
  int64_t positionOf(const AVFrame& frame) const {
    int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) timestamp = frame.pts;
    if (timestamp == AV_NOPTS_VALUE) return placedAny_ ? end_ : std::llround(-startSec_ * rate_);
    const double seconds = static_cast<double>(timestamp) * secondsPerTick_;
    const int64_t exact = std::llround((seconds - startSec_) * rate_);
    const auto tick = static_cast<int64_t>(std::ceil(secondsPerTick_ * rate_));
    if (placedAny_ && std::llabs(exact - end_) <= tick) return end_;
    return exact;
  }

  const double secondsPerTick_;
  const double startSec_;
  const double durationSec_;
  int rate_ = 0;
  std::vector<float> window_;
  int64_t end_ = 0;       // where the last frame ended, relative to the window start
  int64_t furthest_ = 0;  // where the furthest frame ended
  bool placedAny_ = false;
};

}  // namespace

std::vector<float> referenceWindow(const std::string& path, int audioStream, int channel,
                                   double startSec, double durationSec) {
  const Input input = openInput(path);
  const AVStream* stream = findAudioStream(path, *input, audioStream);
  const Codec decoder = openDecoder(path, *stream);
  MonoConverter converter(path, channel);
  Timeline timeline(*stream, startSec, durationSec);
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();

  bool inWindow = true;
  auto receiveFrames = [&] {
    while (inWindow && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      inWindow = timeline.place(*frame, converter.convert(*frame));
    }
  };
  while (inWindow && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream->index &&
        avcodec_send_packet(decoder.get(), packet.get()) == 0) {
      receiveFrames();
    }
    av_packet_unref(packet.get());
  }
  if (inWindow) {
    avcodec_send_packet(decoder.get(), nullptr);
    receiveFrames();
  }
  return timeline.take();
}

::testing::AssertionResult windowEqualsReference(const std::string& path, int audioStream,
                                                 int channel, double startSec, double durationSec) {
  const DecodeResult result = decodeMono(path, audioStream, channel, startSec, durationSec, 0);
  if (!result.ok) return ::testing::AssertionFailure() << "decodeMono failed: " << result.message;
  const std::vector<float> expected =
      referenceWindow(path, audioStream, channel, startSec, durationSec);
  if (result.samples.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << result.samples.size() << " samples where the reference has " << expected.size();
  }
  size_t differing = 0, first = 0;
  for (size_t i = expected.size(); i-- > 0;) {
    if (result.samples[i] != expected[i]) ++differing, first = i;
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << differing << " of " << expected.size() << " samples differ, the first at " << first
         << ": " << result.samples[first] << " where the reference has " << expected[first];
}

}  // namespace veltrane::testing
