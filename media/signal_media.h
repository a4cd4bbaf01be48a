// Real media made from known signals, for the veltrane-host program's sample file, the tests and
// the benchmark: the signal is written as raw 32-bit float and encoded and muxed by FFmpeg's own
// command-line tool, so that expected samples can be computed from the signal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::media {

struct Signal {
  int sampleRate = 48000;
  int channels = 1;
  double seconds = 1.0;
  // The value of one channel at one sample index, within [-1, 1].
  std::function<float(int channel, int64_t index)> value;

  int64_t frameCount() const;
  std::vector<float> channelSamples(int channel) const;  // the whole of one channel
  std::vector<float> mix() const;                        // the mean of all channels
};

// Distinct per channel and exactly representable as 16-bit PCM: channel c holds a slow ramp
// offset by c, so that a picked channel, a cut and a shift show sample for sample.
Signal rampSignal(int sampleRate, int channels, double seconds);
// A sum of sines per channel, for lossy codecs checked by correlation.
Signal toneSignal(int sampleRate, int channels, double seconds);

// The folder fixtures are cached in (under the build tree, shared by every test process).
std::string fixtureDir();

// Makes `fileName` in fixtureDir() from the signal with the ffmpeg command line:
//   ffmpeg -f f32le -ar RATE -ac CHANNELS [inputArgs...] -i RAW [outputArgs...] FILE
// Returns the file's path. A file made earlier from the same signal and arguments is reused,
// also by other processes; files appear atomically, so parallel test processes are safe.
// Throws std::runtime_error when ffmpeg fails.
std::string makeMedia(const std::string& fileName, const Signal& signal,
                      const std::vector<std::string>& outputArgs,
                      const std::vector<std::string>& inputArgs = {});

// One field of a WAV file's format chunk: its offset within the chunk's data, its size (2 or 4
// bytes, little-endian) and the value written there.
struct WavField {
  int offset;
  int size;
  uint32_t value;
};
// Makes `fileName` in fixtureDir(): the WAV file at sourcePath with these fields of its format
// chunk replaced, as a header that lies has them. The file appears whole, never half written.
std::string patchWavFormat(const std::string& sourcePath, const std::string& fileName,
                           const std::vector<WavField>& fields);

// Makes `fileName` in fixtureDir(): the WAV file at sourcePath with its data chunk claiming
// claimedBytes, whatever the file holds. The file appears whole, never half written.
std::string patchWavDataSize(const std::string& sourcePath, const std::string& fileName,
                             uint32_t claimedBytes);

// Runs the ffmpeg command line with these arguments (for files made of several inputs, a video
// stream, ...); throws std::runtime_error on failure.
void runFfmpeg(const std::vector<std::string>& args);

// Pearson correlation of two equally long stretches.
double correlation(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace veltrane::media
