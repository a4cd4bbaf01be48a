// Media whose timestamps step once, streams that start late, and streams whose end a window passes,
// with what the file's own stamps say (read by the ffprobe command, apart from the engine and from
// the reference decode's placement) and the window that follows from them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "media/signal_media.h"

namespace veltrane::testing {

using namespace veltrane::media;

// A stereo chirp of 48000 Hz, each channel rising at its own pace and quantised to 16 bits, so that
// 16-bit PCM and FLAC hold it exactly and any shift shows sample for sample.
Signal chirpSignal(double seconds);
// One channel of the chirp as 16-bit PCM decodes it.
std::vector<float> chirpChannel(const Signal& signal, int channel);

// The codecs and containers the step media come in. Their frames are of one size (the last
// excepted), so that a step lands on a frame boundary.
enum class StepContainer {
  MatroskaPcm,   // pcm_s16le, 960 samples (20 ms) a frame, millisecond stamps exact
  MatroskaFlac,  // FLAC of 960-sample frames
  MpegTsMp2,     // MP2 of 1152 samples, 90 kHz stamps, no mux delay
  WebmOpus,      // Opus of 960 samples, millisecond stamps of a stream whose priming lies before 0
};
const char* containerName(StepContainer container);
int frameSamples(StepContainer container);

// A file whose stamps step once: by stepMs (negative: back) at the first frame boundary at or
// after stepAtSec of audio. A backward step exists for MatroskaPcm only: the muxer refuses stamps
// that go back, so the clusters' stamps are lowered afterwards (stepAtSec a multiple of 0.5 s).
struct StepShape {
  StepContainer container;
  int stepMs;
  double stepAtSec;
};
// stepAtSec plus the time every window of the tests needs after the step.
double stepFileSeconds(const StepShape& shape);
std::string stepFile(const StepShape& shape);
// Matroska PCM as above, whose one packet at stepAtSec (a frame boundary) is stamped stepMs off,
// the packets before and after it where they belong.
std::string strayStampFile(const StepShape& shape);
// The same chirp and frames with no step: the controls.
std::string steplessFile(StepContainer container, double seconds);

// One packet of the stream as the demuxer hands it out.
struct PacketStamp {
  double ptsSec;       // NaN for none
  double durationSec;  // NaN for none
};
// The packets of the audioStream-th audio stream in file order, read with the ffprobe command
// and cached beside the file. Throws std::runtime_error when ffprobe fails.
std::vector<PacketStamp> packetStamps(const std::string& path, int audioStream = 0);

// Where a packet's stamp differs from where the packet before ends (its stamp plus its duration)
// by more than thresholdSec.
struct StampStep {
  size_t packet;        // the first packet of the new stamps
  double endsAtSec;     // where the audio before it ends by its stamps (C)
  double resumesAtSec;  // the stamp of the packet (S)
  double sizeSec() const { return resumesAtSec - endsAtSec; }
};
std::vector<StampStep> stampSteps(const std::vector<PacketStamp>& packets, double thresholdSec);

// A stream's decoded samples laid on the timeline as its stamps put them: samples [0, stepIndex)
// from firstPosition on, samples [stepIndex, end) from stepPosition on. Positions are samples at
// rate from time 0.
struct SteppedRun {
  int rate = 0;
  std::vector<float> samples;
  int64_t firstPosition = 0;
  int64_t stepIndex = 0;
  int64_t stepPosition = 0;
  // Where the audio before the step ends by its last packet's stamp and duration (millisecond
  // stamps: up to half a millisecond from endPosition()).
  int64_t stampedEndPosition = 0;
  // Where the audio before the step ends on the timeline.
  int64_t endPosition() const { return firstPosition + stepIndex; }
};
// The step file's channel (-1: the mix) decoded, and placed by its stamps (the one step of the
// file found by stampSteps): for PCM and FLAC the chirp itself, for the lossy codecs the reference
// decode from the first packet, cut where the step's packet begins by the decoded frames' counts.
SteppedRun steppedRun(const StepShape& shape, int channel);

// The count samples from startPosition on as a window of the engine holds them: the audio that the
// stamps around the start put there (leading zeros where the start lies in a forward step's gap or
// before the stream), then every later sample of the run in a row, no stamp consulted. Cut where
// the run ends. Throws std::invalid_argument for a start inside a backward step's overlap, where
// old and new audio both lie.
std::vector<float> steppedWindow(const SteppedRun& run, int64_t startPosition, int64_t count);

// Streams whose stamps start at kStreamStartSec: the chirp as 16-bit PCM in Matroska in frames of
// 6000 samples, and as Opus in WebM.
constexpr double kStreamStartSec = 10.0;
std::string lateStartPcmMkv();
std::string lateStartOpusWebm();

// Three seconds of stereo tone in the formats whose ends the windows pass.
struct EndFormat {
  const char* name;
  const char* fileName;
  std::vector<std::string> args;
  bool millisecondStamps;  // Matroska, WebM, ASF: half a millisecond of lag after a seek
  // How far a sample after a seek may differ from the decode from the first packet: AC-3's dither
  // (see kDecoderNoise) runs to 1e-3 in the frames where the tone ends, against 2e-5 before. AAC
  // is made without noise substitution, so it has none.
  float noise;
};
const std::vector<EndFormat>& endFormats();
void PrintTo(const EndFormat& format, std::ostream* out);
std::string endFile(const EndFormat& format);

}  // namespace veltrane::testing
