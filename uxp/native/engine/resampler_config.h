// The one rule by which decodeMono's resampler is set up, at the start and again wherever the
// decoded frames change their format, layout or rate: mono float at the output rate, one channel
// kept by a row of the mixing matrix, or libswresample's default mix.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace veltrane {

// An AVChannelLayout released on every way out.
struct ChannelLayout {
  AVChannelLayout layout{};
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// What the resampler reads: a frame's sample format, layout and rate.
struct ResamplerInput {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout* layout = nullptr;  // not const: swr_alloc_set_opts2 of FFmpeg 5.1 takes it so
  int rate = 0;
};

// Replaces *resampler (the slot of decodeMono's Resampler, which keeps owning whatever it holds)
// with a context from input to mono float at outputRate. A channel of 0 or more is kept alone,
// and one the layout lacks gives silence; a negative channel is the default mix. Returns the
// failure text, or an empty one.
std::string configureResampler(SwrContext** resampler, const ResamplerInput& input, int outputRate,
                               int channel);

}  // namespace veltrane
