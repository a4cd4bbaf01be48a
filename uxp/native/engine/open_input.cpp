// Input opening with the protocol and demuxer whitelists, shared by the probe and the decoder.
#include "engine/open_input.h"

#include <filesystem>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace veltrane {
namespace {

// The module's demuxers by this FFmpeg's names. FFmpeg takes a demuxer whose name lists several
// (mov's, matroska's) when any one of them is listed; every other format is refused once probed.
constexpr const char* kDemuxerWhitelist =
    "aac,ac3,aiff,asf,caf,dts,eac3,flac,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpegts,mxf,ogg,"
    "w64,wav";

// The file protocol opens the path with one leading "file:" removed.
std::string fileProtocolPath(const std::string& path) {
  const std::string prefix = "file:";
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// Opening a FIFO, device or socket can block or read what is not a file; a NUL would cut the path
// that FFmpeg sees. Symbolic links are followed.
bool namesRegularFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code error;
  const auto status =
      std::filesystem::status(std::filesystem::u8path(fileProtocolPath(path)), error);
  return !error && std::filesystem::is_regular_file(status);
}

}  // namespace

int openInput(AVFormatContext** input, const std::string& path) {
  if (!namesRegularFile(path)) return AVERROR(ENOENT);
  AVDictionary* options = nullptr;
  int status = av_dict_set(&options, "protocol_whitelist", "file", 0);
  if (status >= 0) status = av_dict_set(&options, "format_whitelist", kDemuxerWhitelist, 0);
  if (status >= 0) status = avformat_open_input(input, path.c_str(), nullptr, &options);
  // Nothing between the first set and this free can throw; FFmpeg leaves unused entries behind.
  av_dict_free(&options);
  return status;
}

}  // namespace veltrane
