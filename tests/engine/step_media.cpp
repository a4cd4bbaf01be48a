// Step media: the chirp encoded by the ffmpeg command with its stamps moved by the asetpts filter
// (or, for a step back, by lowering the Matroska clusters' stamps afterwards), read back with the
// ffprobe command, and the windows that the file's stamps call for.
#include "tests/engine/step_media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/engine/engine_media.h"
#include "tests/engine/reference_decode.h"

extern char** environ;

namespace veltrane::testing {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kChirpRate = 48000;
// What every window of the step tests needs after the step: the farthest starts 1.3 s past it.
constexpr double kSecondsAfterTheStep = 1.6;
// Matroska clusters of half a second: the muxer opens a new one with the first packet that would
// end more than this many milliseconds past the cluster's start (20 ms frames: the one at 500 ms),
// so that a step at a multiple of 0.5 s begins a cluster.
const char* const kClusterMilliseconds = "505";
const char* const kClusterBytes = "4000000";

// The first frame boundary at or after stepAtSec, in samples.
int64_t stepSample(const StepShape& shape) {
  const int64_t frame = frameSamples(shape.container);
  const auto at = static_cast<int64_t>(std::ceil(shape.stepAtSec * kChirpRate - 1e-6));
  return (at + frame - 1) / frame * frame;
}

std::string frameFilter(StepContainer container) {
  return "asetnsamples=n=" + std::to_string(frameSamples(container)) + ":p=0";
}

// What a container is made of: its name in test names, its file's extension, and the encoder and
// muxer arguments after the filter.
struct ContainerRecipe {
  const char* name;
  const char* extension;
  std::vector<std::string> codecArgs;
};

const ContainerRecipe& recipeOf(StepContainer container) {
  static const std::map<StepContainer, ContainerRecipe> recipes = {
      {StepContainer::MatroskaPcm, {"MatroskaPcm", ".mkv", {"-c:a", "pcm_s16le"}}},
      {StepContainer::MatroskaFlac,
       {"MatroskaFlac", ".mka", {"-c:a", "flac", "-frame_size", "960"}}},
      {StepContainer::MpegTsMp2,
       {"MpegTsMp2", ".ts", {"-c:a", "mp2", "-b:a", "192k", "-muxdelay", "0", "-muxpreload", "0"}}},
      {StepContainer::WebmOpus, {"WebmOpus", ".webm", {"-c:a", "libopus", "-b:a", "128k"}}},
  };
  return recipes.at(container);
}

std::vector<std::string> codecArgs(StepContainer container) {
  return recipeOf(container).codecArgs;
}

const char* extension(StepContainer container) { return recipeOf(container).extension; }

std::string baseName(StepContainer container) {
  std::string name = containerName(container);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "chirp-" + name;
}

std::string stepTag(const StepShape& shape) {
  std::ostringstream tag;
  tag << (shape.stepMs >= 0 ? "-forward" : "-back") << std::abs(shape.stepMs) << "ms-at"
      << stepSample(shape);
  return tag.str();
}

// ---- A step back: Matroska's cluster and cue stamps lowered from the step's cluster on ----

// An EBML variable-size integer: an element ID (its length marker kept) or a size (marker
// removed; all ones: unknown).
struct Vint {
  uint64_t value = 0;
  size_t length = 0;
  bool unknown = false;
};

Vint readVint(const std::vector<char>& bytes, size_t at, bool keepMarker) {
  if (at >= bytes.size()) throw std::runtime_error("EBML: read past the end");
  const auto first = static_cast<unsigned char>(bytes[at]);
  size_t length = 1;
  while (length <= 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > 8 || at + length > bytes.size()) throw std::runtime_error("EBML: bad integer");
  Vint vint;
  vint.length = length;
  vint.value = keepMarker ? first : (first & ((0x80u >> (length - 1)) - 1));
  bool allOnes = vint.value == ((0x80u >> (length - 1)) - 1);
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    vint.value = (vint.value << 8) | byte;
    allOnes = allOnes && byte == 0xff;
  }
  vint.unknown = !keepMarker && allOnes;
  return vint;
}

// One element within [.., end): its ID and where its data lies (to end for an unknown size).
struct Element {
  uint64_t id;
  size_t data;
  size_t dataEnd;
};

Element readElement(const std::vector<char>& bytes, size_t at, size_t end) {
  const Vint id = readVint(bytes, at, true);
  const Vint size = readVint(bytes, at + id.length, false);
  const size_t data = at + id.length + size.length;
  return {id.value, data, size.unknown ? end : std::min<size_t>(end, data + size.value)};
}

constexpr uint64_t kSegment = 0x18538067, kCluster = 0x1F43B675, kClusterTimestamp = 0xE7,
                   kSimpleBlock = 0xA3, kCues = 0x1C53BB6B, kCuePoint = 0xBB, kCueTime = 0xB3;

// Lowers the unsigned integer element at [at, at + size) by byMs when it is at least fromMs,
// written back in as many bytes. Returns its value before.
uint64_t lowerStamp(std::vector<char>& bytes, size_t at, size_t size, uint64_t fromMs,
                    uint64_t byMs) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  if (value < fromMs) return value;
  if (value < byMs) throw std::runtime_error("EBML: a stamp would go below 0");
  const uint64_t lowered = value - byMs;
  for (size_t i = 0; i < size; ++i) {
    bytes[at + i] = static_cast<char>((lowered >> (8 * (size - 1 - i))) & 0xff);
  }
  return value;
}

// Walks the elements in [begin, end), descending into the segment, clusters, cues and cue points,
// and lowers every cluster and cue stamp of fromMs or more. Counts the clusters stamped fromMs.
void lowerStamps(std::vector<char>& bytes, size_t begin, size_t end, uint64_t fromMs, uint64_t byMs,
                 int& clustersAtTheStep) {
  for (size_t at = begin; at < end;) {
    const Element element = readElement(bytes, at, end);
    const size_t data = element.data, dataEnd = element.dataEnd;
    const size_t size = dataEnd - data;
    switch (element.id) {
      case kSegment:
      case kCluster:
      case kCues:
      case kCuePoint:
        lowerStamps(bytes, data, dataEnd, fromMs, byMs, clustersAtTheStep);
        break;
      case kClusterTimestamp:
        if (lowerStamp(bytes, data, size, fromMs, byMs) == fromMs) ++clustersAtTheStep;
        break;
      case kCueTime:
        lowerStamp(bytes, data, size, fromMs, byMs);
        break;
      default:
        break;
    }
    at = element.dataEnd;
  }
}

// Moves the one SimpleBlock stamped atMs (its cluster's stamp plus its own 16-bit offset) by byMs,
// within [begin, end), descending into the segment and the clusters. Counts the blocks moved.
void moveBlock(std::vector<char>& bytes, size_t begin, size_t end, int64_t atMs, int64_t byMs,
               int64_t& clusterMs, int& moved) {
  for (size_t at = begin; at < end;) {
    const Element element = readElement(bytes, at, end);
    const size_t data = element.data, dataEnd = element.dataEnd;
    if (element.id == kSegment || element.id == kCluster) {
      moveBlock(bytes, data, dataEnd, atMs, byMs, clusterMs, moved);
    } else if (element.id == kClusterTimestamp) {
      clusterMs = 0;
      for (size_t i = data; i < dataEnd; ++i) {
        clusterMs = (clusterMs << 8) | static_cast<unsigned char>(bytes[i]);
      }
    } else if (element.id == kSimpleBlock) {
      const size_t offset = data + readVint(bytes, data, false).length;  // past the track number
      const auto relative = static_cast<int16_t>((static_cast<unsigned char>(bytes[offset]) << 8) |
                                                 static_cast<unsigned char>(bytes[offset + 1]));
      if (clusterMs + relative == atMs) {
        const auto shifted = static_cast<int16_t>(relative + byMs);
        bytes[offset] = static_cast<char>((static_cast<uint16_t>(shifted) >> 8) & 0xff);
        bytes[offset + 1] = static_cast<char>(static_cast<uint16_t>(shifted) & 0xff);
        ++moved;
      }
    }
    at = element.dataEnd;
  }
}

// The chirp as 16-bit PCM in Matroska of 20 ms frames in clusters of half a second.
std::string clusteredPcmMkv(double seconds) {
  std::vector<std::string> args = {"-af", frameFilter(StepContainer::MatroskaPcm)};
  const std::vector<std::string> codec = codecArgs(StepContainer::MatroskaPcm);
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(),
              {"-cluster_time_limit", kClusterMilliseconds, "-cluster_size_limit", kClusterBytes});
  return makeMedia(baseName(StepContainer::MatroskaPcm) + "-clusters.mkv", chirpSignal(seconds),
                   args);
}

std::string backwardStepFile(const StepShape& shape) {
  if (shape.container != StepContainer::MatroskaPcm) {
    throw std::invalid_argument("a step back is made in Matroska PCM only");
  }
  const int64_t step = stepSample(shape);
  if (step % (kChirpRate / 2) != 0 || shape.stepMs <= -500) {
    throw std::invalid_argument("a step back lies on a cluster of half a second, by less than it");
  }
  const std::string source = clusteredPcmMkv(stepFileSeconds(shape));
  const std::string path =
      fixtureDir() + "/" + std::filesystem::path(source).stem().string() + stepTag(shape) + ".mkv";
  if (std::filesystem::exists(path)) return path;
  std::vector<char> bytes = readFile(source);
  int clustersAtTheStep = 0;
  lowerStamps(bytes, 0, bytes.size(), static_cast<uint64_t>(step * 1000 / kChirpRate),
              static_cast<uint64_t>(-shape.stepMs), clustersAtTheStep);
  if (clustersAtTheStep != 1) {
    throw std::runtime_error("no cluster of " + source + " starts where the step goes");
  }
  writeFileAtomically(path, bytes);
  return path;
}

// ---- ffprobe ----

std::string temporaryName(const std::string& path) {
  return path + ".tmp-" + std::to_string(::getpid());
}

// Runs ffprobe with its standard output into outputPath (made whole, never half written).
void runFfprobe(const std::vector<std::string>& args, const std::string& outputPath) {
  std::vector<std::string> line = {"ffprobe", "-v", "error"};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : line) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string temporary = temporaryName(outputPath);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ffprobe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start ffprobe: " + std::string(std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed for ffprobe");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::filesystem::remove(temporary);
    throw std::runtime_error("ffprobe failed on " + args.back());
  }
  std::filesystem::rename(temporary, outputPath);
}

double parseNumber(const std::string& text) {
  if (text == "N/A") return std::numeric_limits<double>::quiet_NaN();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) throw std::runtime_error("ffprobe: not a number: " + text);
  return value;
}

}  // namespace

Signal chirpSignal(double seconds) {
  Signal signal{kChirpRate, 2, seconds, nullptr};
  signal.value = [](int channel, int64_t index) {
    const double t = static_cast<double>(index) / kChirpRate;
    const double from = channel == 0 ? 300.0 : 520.0;  // Hz at 0 s
    const double rise = channel == 0 ? 400.0 : 260.0;  // Hz per second
    const double amplitude = channel == 0 ? 0.5 : 0.4;
    // A tenth of a cycle ahead, so that no frame boundary of the steps falls on a zero.
    const double value = amplitude * std::sin(2 * kPi * (from * t + rise * t * t / 2 + 0.1));
    return static_cast<float>(static_cast<double>(std::lround(value * 32767.0)) / 32768.0);
  };
  return signal;
}

std::vector<float> chirpChannel(const Signal& signal, int channel) {
  if (channel < 0 || channel >= signal.channels) {
    throw std::invalid_argument("the chirp is checked exactly by one channel at a time");
  }
  return signal.channelSamples(channel);
}

const char* containerName(StepContainer container) { return recipeOf(container).name; }

int frameSamples(StepContainer container) {
  return container == StepContainer::MpegTsMp2 ? 1152 : 960;
}

namespace {

// PCM and FLAC: the chirp itself comes back.
bool decodesExactly(StepContainer container) {
  return container == StepContainer::MatroskaPcm || container == StepContainer::MatroskaFlac;
}

}  // namespace

double stepFileSeconds(const StepShape& shape) {
  return static_cast<double>(stepSample(shape)) / kChirpRate + kSecondsAfterTheStep;
}

std::string stepFile(const StepShape& shape) {
  if (shape.stepMs < 0) return backwardStepFile(shape);
  // The filter's N counts the samples before the frame; TB is 1/48000 here, and the step is
  // rounded to whole ticks so that truncation cannot take one off.
  const std::string filter = frameFilter(shape.container) + ",asetpts=PTS+gte(N\\," +
                             std::to_string(stepSample(shape)) + ")*round(" +
                             std::to_string(shape.stepMs) + "/1000/TB)";
  std::vector<std::string> args = {"-af", filter};
  const std::vector<std::string> codec = codecArgs(shape.container);
  args.insert(args.end(), codec.begin(), codec.end());
  return makeMedia(baseName(shape.container) + stepTag(shape) + extension(shape.container),
                   chirpSignal(stepFileSeconds(shape)), args);
}

std::string strayStampFile(const StepShape& shape) {
  if (shape.container != StepContainer::MatroskaPcm) {
    throw std::invalid_argument("a stray stamp is made in Matroska PCM only");
  }
  const std::string source = clusteredPcmMkv(stepFileSeconds(shape));
  std::ostringstream tag;
  tag << "-stray" << (shape.stepMs >= 0 ? "+" : "-") << std::abs(shape.stepMs) << "ms-at"
      << stepSample(shape);
  const std::string path =
      fixtureDir() + "/" + std::filesystem::path(source).stem().string() + tag.str() + ".mkv";
  if (std::filesystem::exists(path)) return path;
  std::vector<char> bytes = readFile(source);
  int64_t clusterMs = 0;
  int moved = 0;
  moveBlock(bytes, 0, bytes.size(), stepSample(shape) * 1000 / kChirpRate, shape.stepMs, clusterMs,
            moved);
  if (moved != 1) throw std::runtime_error("no block of " + source + " lies where the stray goes");
  writeFileAtomically(path, bytes);
  return path;
}

std::string steplessFile(StepContainer container, double seconds) {
  std::vector<std::string> args = {"-af", frameFilter(container)};
  const std::vector<std::string> codec = codecArgs(container);
  args.insert(args.end(), codec.begin(), codec.end());
  return makeMedia(baseName(container) + "-stepless" + extension(container), chirpSignal(seconds),
                   args);
}

std::vector<PacketStamp> packetStamps(const std::string& path, int audioStream) {
  const std::string cache = path + ".a" + std::to_string(audioStream) + ".packets";
  if (!std::filesystem::exists(cache)) {
    runFfprobe({"-select_streams", "a:" + std::to_string(audioStream), "-show_entries",
                "packet=pts,duration:stream=time_base", "-of", "default=nw=1", path},
               cache);
  }
  std::ifstream in(cache);
  std::vector<std::pair<double, double>> ticks;  // pts, duration
  double num = 0, den = 0;
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "pts") {
      ticks.emplace_back(parseNumber(value), std::numeric_limits<double>::quiet_NaN());
    } else if (key == "duration" && !ticks.empty()) {
      ticks.back().second = parseNumber(value);
    } else if (key == "time_base") {
      const size_t slash = value.find('/');
      if (slash == std::string::npos) throw std::runtime_error("ffprobe: time base " + value);
      num = parseNumber(value.substr(0, slash));
      den = parseNumber(value.substr(slash + 1));
    }
  }
  if (!(num > 0 && den > 0) || ticks.empty()) {
    throw std::runtime_error("ffprobe found no packets or no time base in " + path);
  }
  std::vector<PacketStamp> packets;
  for (const auto& [pts, duration] : ticks)
    packets.push_back({pts * num / den, duration * num / den});
  return packets;
}

std::vector<StampStep> stampSteps(const std::vector<PacketStamp>& packets, double thresholdSec) {
  std::vector<StampStep> steps;
  for (size_t i = 1; i < packets.size(); ++i) {
    const PacketStamp& before = packets[i - 1];
    const double ends = before.ptsSec + before.durationSec;
    if (std::isnan(ends) || std::isnan(packets[i].ptsSec)) continue;
    if (std::fabs(packets[i].ptsSec - ends) > thresholdSec) {
      steps.push_back({i, ends, packets[i].ptsSec});
    }
  }
  return steps;
}

SteppedRun steppedRun(const StepShape& shape, int channel) {
  const std::string path = stepFile(shape);
  const std::vector<PacketStamp> packets = packetStamps(path);
  // Two milliseconds: above the rounding of millisecond stamps, below the smallest step.
  const std::vector<StampStep> steps = stampSteps(packets, 0.002);
  if (steps.size() != 1) {
    throw std::runtime_error(path + " has " + std::to_string(steps.size()) + " steps, not one");
  }
  const StampStep& step = steps.front();
  SteppedRun run;
  run.rate = kChirpRate;
  if (decodesExactly(shape.container)) {
    run.samples = chirpChannel(chirpSignal(stepFileSeconds(shape)), channel);
    run.firstPosition = std::llround(packets.front().ptsSec * run.rate);
    run.stepIndex = std::llround((step.endsAtSec - packets.front().ptsSec) * run.rate);
  } else {
    ReferenceRun reference = referenceRun(path, 0, channel);
    if (reference.stretches.size() != 1 || reference.rate != run.rate) {
      throw std::runtime_error(path + " does not decode to one stretch at 48000 Hz");
    }
    // One frame a packet, so that the step's packet is the step's frame.
    if (reference.frames.size() != packets.size()) {
      throw std::runtime_error(path + ": " + std::to_string(reference.frames.size()) +
                               " frames decoded from " + std::to_string(packets.size()) +
                               " packets");
    }
    run.samples = std::move(reference.stretches.front().samples);
    run.firstPosition = std::llround(reference.startSec * run.rate);
    for (size_t i = 0; i < step.packet; ++i) run.stepIndex += reference.frames[i].count;
  }
  run.stepPosition = std::llround(step.resumesAtSec * run.rate);
  run.stampedEndPosition = std::llround(step.endsAtSec * run.rate);
  return run;
}

std::vector<float> steppedWindow(const SteppedRun& run, int64_t startPosition, int64_t count) {
  int64_t zeros = 0;
  int64_t index = 0;
  if (startPosition < run.firstPosition) {
    zeros = run.firstPosition - startPosition;
  } else if (startPosition < run.endPosition()) {
    if (startPosition >= run.stepPosition) {
      throw std::invalid_argument("the window starts where a step back lays two audios");
    }
    index = startPosition - run.firstPosition;
  } else if (startPosition < run.stepPosition) {
    zeros = run.stepPosition - startPosition;
    index = run.stepIndex;
  } else {
    index = run.stepIndex + (startPosition - run.stepPosition);
  }
  std::vector<float> window(static_cast<size_t>(std::min(zeros, count)), 0.0f);
  const auto size = static_cast<int64_t>(run.samples.size());
  const int64_t take = std::clamp<int64_t>(std::min(size - index, count - zeros), 0, count);
  window.insert(window.end(), run.samples.begin() + index, run.samples.begin() + index + take);
  return window;
}

std::string lateStartPcmMkv() {
  return makeMedia("chirp-late-pcm.mkv", chirpSignal(2.0),
                   {"-af", "asetnsamples=n=6000:p=0", "-c:a", "pcm_s16le", "-output_ts_offset",
                    std::to_string(kStreamStartSec)});
}

std::string lateStartOpusWebm() {
  return makeMedia("chirp-late-opus.webm", chirpSignal(2.0),
                   {"-c:a", "libopus", "-output_ts_offset", std::to_string(kStreamStartSec)});
}

const std::vector<EndFormat>& endFormats() {
  // One format a row: name, file name, ffmpeg arguments, millisecond stamps, decoder noise.
  constexpr float kDither = 2e-3f;
  static const std::vector<EndFormat> formats = {
      {"EAc3", "tone-3s.eac3", {"-c:a", "eac3", "-f", "eac3"}, false, kDither},
      {"Ac3", "tone-3s.ac3", {"-c:a", "ac3"}, false, kDither},
      {"AacInAdts", "tone-3s.aac", {"-c:a", "aac", "-aac_pns", "0", "-f", "adts"}, false, 0.0f},
      {"Mp3", "tone-3s.mp3", {"-c:a", "libmp3lame"}, false, 0.0f},
      {"WmaInAsf", "tone-3s.wma", {"-c:a", "wmav2"}, true, 0.0f},
      {"AacInMp4", "tone-3s.m4a", {"-c:a", "aac", "-aac_pns", "0"}, false, 0.0f},
      {"PcmInMatroska", "tone-3s-pcm.mka", {"-c:a", "pcm_s16le"}, true, 0.0f},
      {"FlacInMatroska", "tone-3s-flac.mka", {"-c:a", "flac"}, true, 0.0f},
      {"OpusInWebm", "tone-3s-opus.webm", {"-c:a", "libopus"}, true, 0.0f},
      {"Mp2InMpegTs",
       "tone-3s-mp2.ts",
       {"-c:a", "mp2", "-muxdelay", "0", "-muxpreload", "0"},
       false,
       0.0f},
      {"VorbisInOgg", "tone-3s.ogg", {"-c:a", "libvorbis"}, false, 0.0f},
      {"PcmInWav", "tone-3s.wav", {"-c:a", "pcm_s16le"}, false, 0.0f},
  };
  return formats;
}

void PrintTo(const EndFormat& format, std::ostream* out) { *out << format.name; }

std::string endFile(const EndFormat& format) {
  return makeMedia(format.fileName, toneSignal(48000, 2, 3.0), format.args);
}

}  // namespace veltrane::testing
