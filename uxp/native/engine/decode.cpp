// decodeMono's set-up: checks the arguments, opens the file, chooses the audio stream, opens its
// decoder and sets up the resampler that keeps one channel or mixes all; decode_window.cpp
// does the rest.
#include "engine/decode_window.h"
#include "engine/engine.h"
#include "engine/ffmpeg_owners.h"
#include "engine/open_input.h"
#include "engine/resampler_config.h"

#include <string>

namespace veltrane {
namespace {

// Once the stream's codec is known, a longer codec probe can change nothing for this call; the
// default budget of 2500 packets, renewed by every seek, would make the first reads after the
// seek buffer and probe megabytes (WAV taking the shortcut past stream information).
constexpr int kProbePacketsAfterSetUp = 32;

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

// Chooses the stream again among the streams as stream information left them.
std::string chooseStreamAgain(const AVFormatContext& input, int audioStream, AVStream*& chosen) {
  const int target = audioStream > 0 ? audioStream : 0;
  int audioCount = 0;
  chosen = findAudioStream(input, target, audioCount);
  if (audioCount == 0) return "no audio stream";
  if (chosen == nullptr) {
    return "audio stream " + std::to_string(audioStream) + " does not exist (file has " +
           std::to_string(audioCount) + ")";
  }
  discardAllBut(input, *chosen);
  return {};
}

// Reads stream information (with the chosen stream's marks in force, when there is one) and
// chooses the stream again.
std::string readStreamInformation(AVFormatContext& input, int audioStream, AVStream*& chosen) {
  if (avformat_find_stream_info(&input, nullptr) < 0) return "stream info failed";
  return chooseStreamAgain(input, audioStream, chosen);
}

// Chooses the stream, reading stream information only when its header leaves it incomplete.
std::string chooseStream(AVFormatContext& input, int audioStream, AVStream*& chosen,
                         bool& streamInformationRead) {
  int audioCount = 0;
  chosen = findAudioStream(input, audioStream > 0 ? audioStream : 0, audioCount);
  if (chosen != nullptr) discardAllBut(input, *chosen);
  streamInformationRead = chosen == nullptr || !headerDescribes(*chosen->codecpar);
  if (streamInformationRead) return readStreamInformation(input, audioStream, chosen);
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

// Some decoders (DTS) settle their sample format only while decoding, and open without one when
// the header was enough to skip stream information. Reading it decodes a little and fills the
// format in, so the decoder is opened again from the completed parameters.
std::string openDecoderWithFormat(Decoder& decoder, AVFormatContext& input, int audioStream,
                                  AVStream*& chosen, bool& streamInformationRead) {
  std::string failure = openDecoder(decoder, *chosen);
  if (!failure.empty() || streamInformationRead || decoder->sample_fmt != AV_SAMPLE_FMT_NONE) {
    return failure;
  }
  streamInformationRead = true;
  failure = readStreamInformation(input, audioStream, chosen);
  return failure.empty() ? openDecoder(decoder, *chosen) : failure;
}

// The channels the resampler reads: the decoder's layout, taken as stereo when it has none.
int inputChannels(const AVCodecContext& decoder) {
  return decoder.ch_layout.nb_channels > 0 ? decoder.ch_layout.nb_channels : 2;
}

// A header may count fewer channels than the stream has (5.1 AC-3 under a Matroska header of
// two). Before a channel is refused on the header's word, stream information is read and the
// decoder opened again from what the frames say. Where it cannot be read, the header's count
// stands and refuses the channel.
std::string confirmChannel(Decoder& decoder, AVFormatContext& input, int audioStream,
                           AVStream*& chosen, bool& streamInformationRead, int channel) {
  if (channel < inputChannels(*decoder.get()) || streamInformationRead) return {};
  streamInformationRead = true;
  if (avformat_find_stream_info(&input, nullptr) < 0) return {};
  const std::string failure = chooseStreamAgain(input, audioStream, chosen);
  return failure.empty() ? openDecoder(decoder, *chosen) : failure;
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
  if (channel >= input.layout.nb_channels) {
    return "channel " + std::to_string(channel) + " does not exist (stream has " +
           std::to_string(input.layout.nb_channels) + ")";
  }
  const int inputRate =
      decoder.sample_rate > 0 ? decoder.sample_rate : stream.codecpar->sample_rate;
  if (inputRate <= 0) return "unknown sample rate";
  source.outputRate = sampleRate > 0 ? sampleRate : inputRate;
  result.sampleRate = source.outputRate;
  source.channel = channel;
  source.resampler = resampler.address();
  return setResamplerInput(source, decoder.sample_fmt, input.layout, inputRate);
}

}  // namespace

DecodeResult decodeMono(const std::string& path, int audioStream, int channel, double startSec,
                        double durationSec, int sampleRate) {
  DecodeResult result;
  if (!(durationSec > 0)) {
    result.message = "durationSec must be > 0";
    return result;
  }
  // Declared in this order so that they are released resampler first, then decoder, then input,
  // then the file that the input read.
  InputFile file;
  Demuxer input;
  Decoder decoder;
  Resampler resampler;
  if (openInput(file, input.address(), path) < 0) {
    result.message = "open failed";
    return result;
  }

  WindowSource source;
  bool streamInformationRead = false;
  std::string failure =
      chooseStream(*input.get(), audioStream, source.stream, streamInformationRead);
  if (failure.empty()) {
    failure = openDecoderWithFormat(decoder, *input.get(), audioStream, source.stream,
                                    streamInformationRead);
  }
  if (failure.empty()) {
    failure = confirmChannel(decoder, *input.get(), audioStream, source.stream,
                             streamInformationRead, channel);
  }
  if (failure.empty()) {
    failure = setUpResampler(resampler, *decoder.get(), *source.stream, channel, sampleRate, source,
                             result);
  }
  if (!failure.empty()) {
    result.message = std::move(failure);
    return result;
  }
  input->max_probe_packets = kProbePacketsAfterSetUp;
  source.input = input.get();
  source.decoder = decoder.get();
  decodeWindow(source, startSec, durationSec, result);
  return result;
}

}  // namespace veltrane
