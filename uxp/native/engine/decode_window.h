// The second half of decodeMono: seeks to shortly before the window, decodes the chosen stream,
// cuts the window out and collects it as mono float through the resampler set up beforehand.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "engine/engine.h"

namespace veltrane {

// What the set-up hands over. The contexts are borrowed: decodeMono's owners keep and release
// them.
struct WindowSource {
  AVFormatContext* input = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* decoder = nullptr;
  SwrContext* resampler = nullptr;
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;  // the decoder's format at set-up
  int inputChannels = 1;
  int inputRate = 0;
  int outputRate = 0;
};

// Fills result.samples with [startSec, startSec + durationSec) of the source, or sets ok false
// and a message. std::bad_alloc and std::length_error (window too long for a vector) escape.
void decodeWindow(const WindowSource& source, double startSec, double durationSec,
                  DecodeResult& result);

}  // namespace veltrane
