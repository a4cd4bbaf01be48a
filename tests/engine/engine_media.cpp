// Media the engine's tests share, made once and cached in the fixture folder.
#include "tests/engine/engine_media.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrane::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;
const std::vector<std::string> kPcm16 = {"-c:a", "pcm_s16le"};

// Builds a sibling path in the same folder, prefixed ".tmp-" and the process id, so that
// concurrent test processes never share a temporary and the later rename stays within one
// directory; for example "/f/a.wav" in process 4242 becomes "/f/.tmp-4242-a.wav".
std::string temporaryPath(const std::string& path) {
  const std::filesystem::path target(path);
  return (target.parent_path() /
          (".tmp-" + std::to_string(::getpid()) + "-" + target.filename().string()))
      .string();
}

// Runs ffmpeg to make fileName from other inputs unless it exists; the output appears whole.
std::string composeMedia(const std::string& fileName, std::vector<std::string> args) {
  const std::string path = fixtureDir() + "/" + fileName;
  // The cache is keyed by file name alone: an existing file is returned as is, even if the
  // arguments have changed since it was made.
  if (std::filesystem::exists(path)) return path;
  const std::string temporary = temporaryPath(path);
  // The temporary path goes last, as ffmpeg's output file; the final name is only created by the
  // rename once ffmpeg has returned.
  args.push_back(temporary);
  runFfmpeg(args);
  std::filesystem::rename(temporary, path);
  return path;
}

std::string monoRampWav(const std::string& name, int channel) {
  Signal mono = pcmRamp();
  // The lambda below reads from this copy, taken before the channel count is cut to 1, so it still
  // sees every channel of the ramp.
  const Signal source = mono;
  mono.channels = 1;
  mono.value = [source, channel](int, int64_t index) { return source.value(channel, index); };
  return makeMedia(name, mono, kPcm16);
}

}  // namespace

Signal pcmRamp() { return rampSignal(48000, 3, 3.0); }

std::string rampWav() { return makeMedia("ramp.wav", pcmRamp(), kPcm16); }

// The ffmpeg option -output_ts_offset shifts every stamp of the output by kLateStartSec, so the
// stream starts late while its samples are the plain ramp.
std::string lateRampMov() {
  return makeMedia("late.mov", pcmRamp(),
                   {"-c:a", "pcm_s16le", "-output_ts_offset", std::to_string(kLateStartSec)});
}

// Only a lavfi test pattern is given as input, so the output holds a video stream and no audio.
std::string videoOnlyMkv() {
  return composeMedia("video-only.mkv", {"-f", "lavfi", "-i",
                                         "testsrc=duration=1:size=64x48:rate=10", "-c:v", "mpeg4"});
}

// The first input gives the video, and the two one-channel ramps become separate audio tracks
// after it; "-c:a copy" keeps their PCM samples unchanged.
std::string videoThenTwoAudioMov() {
  return composeMedia("video-then-two-audio.mov",
                      {"-f", "lavfi", "-i", "testsrc=duration=3:size=64x48:rate=10", "-i",
                       monoRampWav("ramp-ch0.wav", 0), "-i", monoRampWav("ramp-ch2.wav", 2), "-map",
                       "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg4", "-c:a", "copy"});
}

Signal stereoTone() { return toneSignal(48000, 2, 4.0); }

// Built once on first use; the reference that is returned stays valid for the rest of the run.
const std::vector<LossyFormat>& lossyFormats() {
  // MPEG-TS starts at 0 (no mux delay) so that the window is measured from the audio's start.
  static const std::vector<LossyFormat> formats = {
      {"Mp3", "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"AacInMp4", "tone.m4a", {"-c:a", "aac", "-b:a", "192k"}},
      {"AacInMpegTs",
       "tone.ts",
       {"-c:a", "aac", "-b:a", "192k", "-muxdelay", "0", "-muxpreload", "0"}},
      {"OpusInOgg", "tone.opus", {"-c:a", "libopus", "-b:a", "192k"}},
      {"VorbisInOgg", "tone.ogg", {"-c:a", "libvorbis", "-q:a", "6"}},
      {"Ac3", "tone.ac3", {"-c:a", "ac3", "-b:a", "384k"}},
      {"Flac", "tone.flac", {"-c:a", "flac"}},
  };
  return formats;
}

void PrintTo(const LossyFormat& format, std::ostream* out) { *out << format.name; }

std::string lossyFile(const LossyFormat& format) {
  return makeMedia(format.fileName, stereoTone(), format.args);
}

// A linear search by name; an unknown name throws std::invalid_argument.
const LossyFormat& lossyFormat(const std::string& name) {
  for (const LossyFormat& format : lossyFormats()) {
    if (name == format.name) return format;
  }
  throw std::invalid_argument("no lossy format " + name);
}

std::string opusMka() { return makeMedia("tone-opus.mka", stereoTone(), {"-c:a", "libopus"}); }

namespace {

// A block of 1024 bytes for two channels holds samplesPerBlock samples of each.
std::string adpcmWav(const std::string& codec, int samplesPerBlock) {
  constexpr int kRate = 44100, kBlockBytes = 1024, kByteRateField = 8;
  const std::string source = makeMedia("tone-" + codec + ".wav", toneSignal(kRate, 2, 3.0),
                                       {"-c:a", codec, "-block_size", std::to_string(kBlockBytes)});
  // The byte rate that the block layout implies: for IMA, 44100 * 1024 / 1017 ≈ 44403.5, rounded
  // to 44404; for MS, 45158400 / 1012 ≈ 44623.7, rounded to 44624.
  const auto byteRate = static_cast<uint32_t>(
      std::llround(static_cast<double>(kRate) * kBlockBytes / samplesPerBlock));
  // Overwrites 4 bytes at offset 8 of the WAV format chunk, where the byte rate field lies, and
  // writes the result under a new name with "-true-rate" added.
  return patchWavFormat(source, std::filesystem::path(source).stem().string() + "-true-rate.wav",
                        {{kByteRateField, 4, byteRate}});
}

}  // namespace

// Per channel: the samples that a block's header holds (IMA one, MS two), and two per byte of the
// rest.
std::string imaAdpcmWav() { return adpcmWav("adpcm_ima_wav", 1017); }
// MS, for example: 7 header bytes per channel leave 1010 bytes, which hold 2020 samples, so each
// channel gets 1010 samples plus the 2 from its header, giving 1012.
std::string msAdpcmWav() { return adpcmWav("adpcm_ms", 1012); }

Signal burstSignal() {
  Signal signal{48000, 2, 3.0, nullptr};
  // A quiet tone of amplitude 0.05 at 440 + 110·channel Hz, with a loud 10 ms burst of amplitude
  // 0.8 at 3000 − 500·channel Hz at the start of every 0.25 s; on channel 1 this gives 550 Hz
  // under 2500 Hz bursts.
  signal.value = [](int channel, int64_t index) {
    const double t = static_cast<double>(index) / 48000;
    const bool burst = std::fmod(t, 0.25) < 0.01;
    const double tone = 0.05 * std::sin(2 * kPi * (440.0 + 110.0 * channel) * t);
    const double loud = burst ? 0.8 * std::sin(2 * kPi * (3000.0 - 500.0 * channel) * t) : 0.0;
    return static_cast<float>(tone + loud);
  };
  return signal;
}

std::string burstVorbisWebm() {
  const std::string ogg = makeMedia("burst.ogg", burstSignal(), {"-c:a", "libvorbis", "-q:a", "6"});
  // Named after the Ogg file, whose name changes with the signal and the encoder's arguments.
  return composeMedia(std::filesystem::path(ogg).stem().string() + ".webm",
                      {"-i", ogg, "-c", "copy"});
}

std::string plainMp3(const std::string& fileName, const Signal& signal) {
  // Writing neither a Xing frame nor an ID3v2 tag leaves the file as bare MP3 frames, so that
  // joined files form a single frame stream.
  return makeMedia(fileName, signal,
                   {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"});
}

// The parts are joined byte for byte in the given order; unlike composeMedia, nothing is checked
// for existence first, so the file is rewritten on every call.
std::string joinedFile(const std::string& name, const std::vector<std::string>& parts) {
  const std::string path = fixtureDir() + "/" + name;
  std::vector<char> joined;
  for (const std::string& part : parts) {
    const std::vector<char> bytes = readFile(part);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  writeFileAtomically(path, joined);
  return path;
}

// One second of frames at 44100 Hz is followed by one second at 48000 Hz, so the stream changes
// its sample rate midway through.
std::string rateChangeMp3() {
  return joinedFile("44100-then-48000.mp3",
                    {plainMp3("tone-1s-44100-plain.mp3", toneSignal(44100, 2, 1.0)),
                     plainMp3("tone-1s-48000-plain.mp3", toneSignal(48000, 2, 1.0))});
}

Signal tenChannelTone() { return toneSignal(48000, 10, 2.0); }

std::string tenChannelVorbis() {
  return makeMedia("tone-10ch.ogg", tenChannelTone(), {"-c:a", "libvorbis", "-q:a", "6"});
}

std::string streamlessFile() {
  const std::string path = fixtureDir() + "/streamless.mov";
  if (std::filesystem::exists(path)) return path;
  // A QuickTime file of one track whose track box is renamed to a free box, which readers skip.
  std::vector<char> bytes = readFile(makeMedia("one-track.mov", rampSignal(8000, 1, 0.1), kPcm16));
  const std::string movie = "moov";
  const std::string track = "trak";
  // If "moov" is not found, the search for "trak" starts at the end and fails, which leads to the
  // throw below.
  const auto moov = std::search(bytes.begin(), bytes.end(), movie.begin(), movie.end());
  const auto trak = std::search(moov, bytes.end(), track.begin(), track.end());
  if (trak == bytes.end()) throw std::runtime_error("no track box in one-track.mov");
  // Copies only the four letters of the literal, without its terminating null, over the box type.
  std::copy_n("free", 4, trak);
  writeFileAtomically(path, bytes);
  return path;
}

std::string patchedRampWav(const std::string& name, const std::vector<HeaderField>& fields) {
  return patchWavFormat(rampWav(), name, fields);
}

// A negative channel selects the mix of all channels.
std::vector<float> stretch(const Signal& signal, int channel, int64_t first, int64_t count) {
  const std::vector<float> whole = channel < 0 ? signal.mix() : signal.channelSamples(channel);
  const int64_t size = static_cast<int64_t>(whole.size());
  // Clamping keeps the stretch inside the signal: with 100 samples, first = -10 and count = 20
  // give samples 0 to 9, and a start past the end gives an empty vector.
  const int64_t begin = std::clamp<int64_t>(first, 0, size);
  const int64_t end = std::clamp<int64_t>(first + count, begin, size);
  return std::vector<float>(whole.begin() + begin, whole.begin() + end);
}

void writeFileAtomically(const std::string& path, const std::vector<char>& bytes) {
  const std::string temporary = temporaryPath(path);
  {
    std::ofstream out(temporary, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t bytesReadByProcess() {
  // Reading /proc/self/io counts too, by as many bytes as its text has digits, which vary; what
  // this function has read before is left out, so that only the caller's reads are counted.
  static int64_t readHere = 0;
  std::ifstream io("/proc/self/io");
  const std::string text{std::istreambuf_iterator<char>(io), std::istreambuf_iterator<char>()};
  std::istringstream fields(text);
  std::string key;
  int64_t value = 0;
  // A missing or unreadable /proc/self/io yields empty text, which ends this loop and falls
  // through to the throw.
  while (fields >> key >> value) {
    if (key == "rchar:") {
      const int64_t callers = value - readHere;
      // The text that was just read is added only after the subtraction, so it is taken out from
      // the next call on; for example, with rchar at 5000 and readHere at 300, the call returns
      // 4700.
      readHere += static_cast<int64_t>(text.size());
      return callers;
    }
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

}  // namespace veltrane::testing
