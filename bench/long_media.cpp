// The long files of the benchmark: an hour of stereo audio in five compressed formats and twenty
// minutes of 48 kHz WAV, generated straight from FFmpeg's lavfi sources (a raw float signal of an
// hour would be slow and huge) and cached beside the test fixtures, so only the first run pays.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "media/signal_media.h"

namespace veltrane::bench {
namespace {

namespace fs = std::filesystem;

constexpr double kLongSeconds = 3600;
constexpr double kLongWavSeconds = 1200;
constexpr double kQuickSeconds = 600;
constexpr double kQuickWavSeconds = 300;

struct Recipe {
  const char* name;
  const char* label;
  const char* extension;
  int sourceRate;
  bool isWav;
  bool seeksWithoutScan;
  std::vector<std::string> codecArgs;
};

const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> all = {
      {"mp3", "MP3 128k", ".mp3", 44100, false, false, {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"mp4",
       "AAC in MP4",
       ".mp4",
       44100,
       false,
       true,
       {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}},
      {"flac", "FLAC", ".flac", 44100, false, true, {"-c:a", "flac"}},
      {"opus", "Opus in Ogg", ".ogg", 48000, false, true, {"-c:a", "libopus", "-b:a", "96k"}},
      {"vorbis", "Vorbis in Ogg", ".ogg", 44100, false, true, {"-c:a", "libvorbis", "-q:a", "4"}},
      {"wav", "WAV 48k s16", ".wav", 48000, true, true, {"-c:a", "pcm_s16le"}},
  };
  return all;
}

double durationOf(const Recipe& recipe, const Options& options) {
  if (options.quick) return recipe.isWav ? kQuickWavSeconds : kQuickSeconds;
  return recipe.isWav ? kLongWavSeconds : kLongSeconds;
}

std::string seconds(double value) { return std::to_string(static_cast<long>(value)); }

// A tone on the left and pink noise on the right, so that channels differ and lossless codecs
// have real work to do.
std::vector<std::string> sourceArgs(int rate, double durationSec) {
  const std::string common =
      ":sample_rate=" + std::to_string(rate) + ":duration=" + seconds(durationSec);
  return {"-f",
          "lavfi",
          "-i",
          "sine=frequency=440" + common,
          "-f",
          "lavfi",
          "-i",
          "anoisesrc=color=pink:amplitude=0.2:seed=7" + common,
          "-filter_complex",
          "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]",
          "-map",
          "[a]"};
}

// Encodes into a temporary name and renames it, so that an interrupted run leaves no half file
// that a later run would take for a finished one.
void generate(const Recipe& recipe, double durationSec, const fs::path& target) {
  const fs::path partial = target.parent_path() / (".partial-" + std::to_string(::getpid()) + "-" +
                                                   target.filename().string());
  std::vector<std::string> args = sourceArgs(recipe.sourceRate, durationSec);
  args.insert(args.end(), recipe.codecArgs.begin(), recipe.codecArgs.end());
  args.push_back(partial.string());
  try {
    veltrane::media::runFfmpeg(args);
    fs::rename(partial, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

fs::path cacheDir() {
  const fs::path dir = fs::path(veltrane::media::fixtureDir()) / "bench";
  fs::create_directories(dir);
  return dir;
}

// Runs the missing encodings side by side; the first failure is rethrown once all have ended.
void generateMissing(const std::vector<std::pair<const Recipe*, LongMedia>>& missing) {
  std::vector<std::exception_ptr> failures(missing.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < missing.size(); ++i) {
    workers.emplace_back([&, i] {
      try {
        generate(*missing[i].first, missing[i].second.durationSec, missing[i].second.path);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

std::vector<LongMedia> prepareLongMedia(const Options& options) {
  const fs::path dir = cacheDir();
  std::vector<LongMedia> media;
  std::vector<std::pair<const Recipe*, LongMedia>> missing;
  for (const Recipe& recipe : recipes()) {
    if (!options.wantsFormat(recipe.name)) continue;
    const double durationSec = durationOf(recipe, options);
    const std::string fileName =
        std::string("long-") + recipe.name + "-" + seconds(durationSec) + "s" + recipe.extension;
    LongMedia item{recipe.name, recipe.label, (dir / fileName).string(), durationSec,
                   recipe.seeksWithoutScan};
    if (!fs::exists(item.path)) missing.emplace_back(&recipe, item);
    media.push_back(item);
  }
  if (!missing.empty()) {
    std::fprintf(stderr, "making %zu long file(s) in %s (once; later runs reuse them)...\n",
                 missing.size(), dir.c_str());
    generateMissing(missing);
  }
  return media;
}

}  // namespace veltrane::bench
