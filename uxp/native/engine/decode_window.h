// The second half of decodeMono: seeks to shortly before the window, decodes the chosen stream,
// cuts the window out and collects it as mono float through the resampler set up beforehand.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "engine/engine.h"
#include "engine/resampler_config.h"

namespace veltrane {

// What the set-up hands over. The contexts are borrowed: decodeMono's owners keep and release
// them. The resampler is handed over as its owner's slot, since a change of format midstream
// replaces the context in it.
struct WindowSource {
  AVFormatContext* input = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* decoder = nullptr;
  SwrContext** resampler = nullptr;
  // What the resampler was set up to read: the decoder's format, layout and rate at set-up.
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  ChannelLayout inputLayout;
  int inputRate = 0;
  int outputRate = 0;
  int channel = -1;  // the channel kept, or negative for the mix
};

// Sets the source's resampler up afresh to read this format, layout and rate, keeping its output
// rate and channel rule, and records what it now reads. Returns the failure text, or an empty one.
std::string setResamplerInput(WindowSource& source, AVSampleFormat format,
                              const AVChannelLayout& layout, int rate);

// Fills result.samples with [startSec, startSec + durationSec) of the source, or sets ok false
// and a message. std::bad_alloc and std::length_error (window too long for a vector) escape.
void decodeWindow(WindowSource& source, double startSec, double durationSec, DecodeResult& result);

}  // namespace veltrane
