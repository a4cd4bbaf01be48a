// Input opening with the protocol whitelist, shared by the probe and the decoder.
#include "engine/open_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace veltrane {

int openInput(AVFormatContext** input, const std::string& path) {
  AVDictionary* options = nullptr;
  int status = av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
  if (status >= 0) status = avformat_open_input(input, path.c_str(), nullptr, &options);
  // Nothing between the set and this free can throw; FFmpeg leaves unused entries behind.
  av_dict_free(&options);
  return status;
}

}  // namespace veltrane
