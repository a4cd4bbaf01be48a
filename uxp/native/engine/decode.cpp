// decodeMono's set-up: checks the arguments, opens the file, chooses the audio stream, opens its
// decoder and sets up the resampler that keeps one channel or mixes all; decode_window.cpp
// does the rest.
#include "engine/decode_window.h"
#include "engine/engine.h"
#include "engine/ffmpeg_owners.h"
#include "engine/open_input.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <string>
#include <vector>

namespace veltrane {
namespace {

// Once the stream's codec is known, a longer codec probe can change nothing for this call; the
// default budget of 2500 packets, renewed by every seek, would make the first reads after the
// seek buffer and probe megabytes (WAV taking the shortcut past stream information).
constexpr int kProbePacketsAfterSetUp = 32;

// An AVChannelLayout released on every way out of the set-up.
struct ChannelLayout {
  AVChannelLayout layout{};
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

bool isAudio(const AVStream& stream) {
  return stream.codecpar != nullptr && stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// The audio stream at position target among the audio streams, or null; counts them all.
AVStream* findAudioStream(const AVFormatContext& input, int target, int& audioCount) {
  AVStream* chosen = nullptr;
  audioCount = 0;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (!isAudio(*input.streams[i])) continue;
    if (audioCount++ == target) chosen = input.streams[i];
  }
  return chosen;
}

void discardAllBut(const AVFormatContext& input, const AVStream& chosen) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    input.streams[i]->discard = input.streams[i] == &chosen ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
}

bool headerDescribes(const AVCodecParameters& params) {
  return params.codec_id != AV_CODEC_ID_NONE && params.sample_rate > 0 &&
         params.ch_layout.nb_channels > 0;
}

// Chooses the stream, reading stream information only when its header leaves it incomplete.
std::string chooseStream(AVFormatContext& input, int audioStream, AVStream*& chosen) {
  const int target = audioStream > 0 ? audioStream : 0;
  int audioCount = 0;
  chosen = findAudioStream(input, target, audioCount);
  if (chosen != nullptr) discardAllBut(input, *chosen);
  if (chosen == nullptr || !headerDescribes(*chosen->codecpar)) {
    if (avformat_find_stream_info(&input, nullptr) < 0) return "stream info failed";
    chosen = findAudioStream(input, target, audioCount);
    if (audioCount == 0) return "no audio stream";
    if (chosen == nullptr) {
      return "audio stream " + std::to_string(audioStream) + " does not exist (file has " +
             std::to_string(audioCount) + ")";
    }
    discardAllBut(input, *chosen);
  }
  input.max_probe_packets = kProbePacketsAfterSetUp;
  return {};
}

std::string openDecoder(Decoder& decoder, const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return "no decoder for this codec";
  decoder.reset(avcodec_alloc_context3(codec));
  if (decoder.get() == nullptr) return "decoder alloc failed";
  avcodec_parameters_to_context(decoder.get(), stream.codecpar);
  // Without the packet time base the decoder cannot move timestamps past the priming samples
  // it drops (MP3, AAC, Opus), and every window after the first would be misplaced.
  decoder->pkt_timebase = stream.time_base;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return "decoder open failed";
  return {};
}

// The resampler to mono float at the output rate; a row of the mixing matrix keeps one channel.
std::string setUpResampler(Resampler& resampler, const AVCodecContext& decoder,
                           const AVStream& stream, int channel, int sampleRate,
                           WindowSource& source, DecodeResult& result) {
  ChannelLayout input;
  if (av_channel_layout_copy(&input.layout, &decoder.ch_layout) < 0) {
    return "channel layout copy failed";
  }
  if (input.layout.nb_channels == 0) av_channel_layout_default(&input.layout, 2);
  source.inputChannels = input.layout.nb_channels;
  if (channel >= source.inputChannels) {
    return "channel " + std::to_string(channel) + " does not exist (stream has " +
           std::to_string(source.inputChannels) + ")";
  }
  source.inputRate = decoder.sample_rate > 0 ? decoder.sample_rate : stream.codecpar->sample_rate;
  if (source.inputRate <= 0) return "unknown sample rate";
  source.outputRate = sampleRate > 0 ? sampleRate : source.inputRate;
  result.sampleRate = source.outputRate;

  ChannelLayout output;
  av_channel_layout_default(&output.layout, 1);
  if (swr_alloc_set_opts2(resampler.address(), &output.layout, AV_SAMPLE_FMT_FLT, source.outputRate,
                          &input.layout, decoder.sample_fmt, source.inputRate, 0, nullptr) < 0 ||
      resampler.get() == nullptr) {
    return "resampler alloc failed";
  }
  if (channel >= 0) {
    std::vector<double> row(static_cast<size_t>(source.inputChannels), 0.0);
    row[static_cast<size_t>(channel)] = 1.0;
    if (swr_set_matrix(resampler.get(), row.data(), source.inputChannels) < 0) {
      return "channel selection failed";
    }
  }
  if (swr_init(resampler.get()) < 0) return "resampler init failed";
  source.sampleFormat = decoder.sample_fmt;
  return {};
}

}  // namespace

DecodeResult decodeMono(const std::string& path, int audioStream, int channel, double startSec,
                        double durationSec, int sampleRate) {
  DecodeResult result;
  if (!(durationSec > 0)) {
    result.message = "durationSec must be > 0";
    return result;
  }
  // Declared in this order so that they are released resampler first, then decoder, then input.
  Demuxer input;
  Decoder decoder;
  Resampler resampler;
  if (openInput(input.address(), path) < 0) {
    result.message = "open failed";
    return result;
  }

  WindowSource source;
  std::string failure = chooseStream(*input.get(), audioStream, source.stream);
  if (failure.empty()) failure = openDecoder(decoder, *source.stream);
  if (failure.empty()) {
    failure = setUpResampler(resampler, *decoder.get(), *source.stream, channel, sampleRate, source,
                             result);
  }
  if (!failure.empty()) {
    result.message = std::move(failure);
    return result;
  }
  source.input = input.get();
  source.decoder = decoder.get();
  source.resampler = resampler.get();
  decodeWindow(source, startSec, durationSec, result);
  return result;
}

}  // namespace veltrane
