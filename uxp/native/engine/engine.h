// The audio decoding engine: lists the audio streams of a media file and decodes a time window
// of one stream to mono 32-bit float samples. Media failures come back inside the result records
// as a false `ok` and a message; only std::bad_alloc and std::length_error escape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

struct StreamInfo {
  int32_t index = 0;  // position among the file's audio streams
  int32_t channels = 1;
  int32_t sampleRate = 0;
  int32_t bits = 0;
  std::string sampleFmt;
  std::string codec;
};

struct ProbeResult {
  bool ok = false;
  std::string message;
  double durationSec = 0.0;
  std::vector<StreamInfo> streams;
};

struct DecodeResult {
  bool ok = false;  // true exactly when samples holds at least one sample
  std::string message;
  int32_t sampleRate = 0;
  std::vector<float> samples;
};

ProbeResult probeFile(const std::string& path);

// Decodes [startSec, startSec + durationSec) of the audioStream-th audio stream (negative: the
// first), keeping one channel (negative: a mix of all), at sampleRate Hz (0 or less: the
// stream's own rate).
DecodeResult decodeMono(const std::string& path, int audioStream, int channel, double startSec,
                        double durationSec, int sampleRate);

}  // namespace veltrane
