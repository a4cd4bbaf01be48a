// probeFile: opens a media file, reads its stream information and lists its audio streams.
#include "engine/engine.h"
#include "engine/ffmpeg_owners.h"
#include "engine/open_input.h"

namespace veltrane {
namespace {

// Takes the raw sample width where the stream gives one, else the sample format's byte width times
// 8 (a planar 16-bit format gives 16); an unknown format gives 0 bytes and so 0 bits.
int32_t bitsPerSample(const AVCodecParameters& params) {
  if (params.bits_per_raw_sample > 0) return params.bits_per_raw_sample;
  const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(params.format));
  return bytes > 0 ? bytes * 8 : 0;
}

StreamInfo describeStream(const AVCodecParameters& params, int32_t index) {
  StreamInfo info;
  info.index = index;
  // A layout giving 0 or 1 channels, as an unknown layout can, is reported as one channel.
  info.channels = params.ch_layout.nb_channels >= 2 ? params.ch_layout.nb_channels : 1;
  info.sampleRate = params.sample_rate;
  info.bits = bitsPerSample(params);
  if (const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(params.format))) {
    info.sampleFmt = name;
  }
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(params.codec_id);
  if (descriptor != nullptr && descriptor->name != nullptr) info.codec = descriptor->name;
  return info;
}

}  // namespace

// Failures leave ok false with a message; a file with no audio streams still succeeds with an
// empty list.
ProbeResult probeFile(const std::string& path) {
  ProbeResult result;
  InputFile file;  // before the input, which is closed first
  Demuxer input;
  if (openInput(file, input.address(), path) < 0) {
    result.message = "could not open file";
    return result;
  }
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    result.message = "could not read stream info";
    return result;
  }
  // The container duration is in microseconds; an unknown or non-positive one leaves 0.
  if (input->duration > 0) result.durationSec = static_cast<double>(input->duration) / 1000000.0;

  // Counts audio streams only: with streams video, audio, audio, the audio streams get indices 0
  // and 1.
  int32_t audioCount = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* params = input->streams[i]->codecpar;
    if (params == nullptr || params->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    result.streams.push_back(describeStream(*params, audioCount++));
  }
  result.ok = true;
  return result;
}

}  // namespace veltrane
