// Media the engine's tests share: PCM ramps whose samples are checked exactly, lossy tones,
// multi-stream and stream-less files, and WAV files with a patched header.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "media/signal_media.h"

namespace veltrane::testing {

using namespace veltrane::media;

// One row of a table of decodeMono calls, with what the row expects of its result.
template <typename Expectation>
struct DecodeCase {
  const char* name;
  std::function<std::string()> file;
  int stream;
  int channel;
  double start;
  double duration;
  int rate;
  Expectation expected;

  DecodeResult decode() const { return decodeMono(file(), stream, channel, start, duration, rate); }
};

template <typename Expectation>
void PrintTo(const DecodeCase<Expectation>& row, std::ostream* out) {
  *out << row.name;
}

// The ramp every PCM test decodes: 48000 Hz, three channels, three seconds.
Signal pcmRamp();
// pcmRamp as 16-bit WAV.
std::string rampWav();
// pcmRamp as 16-bit PCM in QuickTime (timestamps in samples), its timestamps starting at
// kLateStartSec.
constexpr double kLateStartSec = 0.25;
std::string lateRampMov();
// A video stream (none of them audio), and a video stream before two audio streams whose
// first channels are pcmRamp's channels 0 and 2.
std::string videoOnlyMkv();
std::string videoThenTwoAudioMov();
// A file FFmpeg opens that holds no stream at all (a QuickTime movie without tracks).
std::string streamlessFile();

// A stereo tone of 48000 Hz and four seconds, encoded by each lossy codec (and FLAC).
Signal stereoTone();
struct LossyFormat {
  const char* name;
  const char* fileName;
  std::vector<std::string> args;
};
const std::vector<LossyFormat>& lossyFormats();
void PrintTo(const LossyFormat& format, std::ostream* out);
std::string lossyFile(const LossyFormat& format);
const LossyFormat& lossyFormat(const std::string& name);

// stereoTone as Opus in Matroska: the first packet lies before 0, and the timestamps count
// milliseconds, so frames of 13.5 and 20 ms are stamped to the nearest one.
std::string opusMka();

// A stereo tone of 44100 Hz and three seconds in WAV as IMA or MS ADPCM, in blocks of 1024 bytes:
// a packet holds several blocks, and the decoder stamps only the first frame of each. The muxer
// writes a byte rate of 16000 into the header whatever the codec; the file is given the true one,
// rounded to a whole number, so that a seek lands where its stamp says, to within that rounding.
std::string imaAdpcmWav();
std::string msAdpcmWav();

// A quiet stereo tone with a loud burst every quarter second, so that Vorbis switches between its
// short and long blocks around each burst.
Signal burstSignal();
// burstSignal as Vorbis in Ogg, remuxed to WebM as it is: the Ogg demuxer stamps the packets
// where the block size changes about 9 ms off, and the remux keeps those stamps.
std::string burstVorbisWebm();

// AAC's perceptual noise substitution and AC-3's dither draw from a generator that runs on from
// the decoder's first frame. A window whose pre-roll starts past the first packet carries other
// noise than the stream decoded from there, up to 1.5e-5 in these files (AAC made without noise
// substitution matches exactly). A shift by one sample moves the tone by up to 0.06.
constexpr float kDecoderNoise = 1e-4f;

// Ten channels of tone in Vorbis, which decodes to planar float with no channel layout.
Signal tenChannelTone();
std::string tenChannelVorbis();

// rampWav with the fields of its format chunk replaced.
using HeaderField = WavField;
std::string patchedRampWav(const std::string& name, const std::vector<HeaderField>& fields);

// count samples of a channel from first on, cut at the signal's end (channel -1: the mean).
std::vector<float> stretch(const Signal& signal, int channel, int64_t first, int64_t count);

// MP3 without an ID3 tag or a Xing frame, so that files joined after it add nothing but audio.
std::string plainMp3(const std::string& fileName, const Signal& signal);
// The files at parts joined end to end as bytes, as fixtureDir()/name.
std::string joinedFile(const std::string& name, const std::vector<std::string>& parts);
// A stereo tone of one second at 44100 Hz, then one at 48000 Hz, as plain MP3 joined. Stream
// information reads the whole file and ends at 48000 Hz, so the decoder opens at that rate and
// hands out its first frame (1152 samples) labelled 48000 Hz.
std::string rateChangeMp3();

// Writes bytes to path through a temporary name, so that the file appears whole.
void writeFileAtomically(const std::string& path, const std::vector<char>& bytes);
std::vector<char> readFile(const std::string& path);

// Bytes that read() has returned to this process so far (rchar of /proc/self/io): what a decode
// reads, counted from outside the engine. CTest runs each test in a process of its own.
int64_t bytesReadByProcess();

}  // namespace veltrane::testing
