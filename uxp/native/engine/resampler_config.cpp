// decodeMono's resampler set-up, shared by the decode set-up and the window's format changes.
#include "engine/resampler_config.h"

#include <vector>

namespace veltrane {

std::string configureResampler(SwrContext** resampler, const ResamplerInput& input, int outputRate,
                               int channel) {
  // A fresh context each time: an existing one would keep a channel row set for another layout.
  swr_free(resampler);
  ChannelLayout output;
  av_channel_layout_default(&output.layout, 1);
  if (swr_alloc_set_opts2(resampler, &output.layout, AV_SAMPLE_FMT_FLT, outputRate, input.layout,
                          input.format, input.rate, 0, nullptr) < 0 ||
      *resampler == nullptr) {
    return "resampler alloc failed";
  }
  if (channel >= 0) {
    const int channels = input.layout->nb_channels;
    std::vector<double> row(static_cast<size_t>(channels), 0.0);
    if (channel < channels) row[static_cast<size_t>(channel)] = 1.0;
    if (swr_set_matrix(*resampler, row.data(), channels) < 0) return "channel selection failed";
  }
  if (swr_init(*resampler) < 0) return "resampler init failed";
  return {};
}

}  // namespace veltrane
