// veltrane-host: loads the module as the plugin host does and runs its main job on the stand-in
// host: probe a file, or decode a window of it (in the call or in the background through
// decodeAsync) and print the figures, optionally writing the samples as a WAV file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/standin_host.h"
#include "media/signal_media.h"

namespace {

constexpr const char* kUsage =
    "usage: veltrane-host [--module PATH] probe [FILE]\n"
    "       veltrane-host [--module PATH] decode [FILE [STREAM CHANNEL START DURATION RATE]] "
    "[--wav OUT.wav]\n"
    "       veltrane-host [--module PATH] decode-async [same arguments as decode]\n";
constexpr auto kAsyncTimeout = std::chrono::seconds(60);

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// decode's five numbers, as script numbers; the module reads them as it reads a script's. The
// defaults are the window decoded when only a file (or nothing) is given.
struct Window {
  double stream = 0;
  double channel = -1;
  double startSec = 1;
  double durationSec = 2;
  double sampleRate = 16000;
};

struct Options {
  std::string modulePath = VELTRANE_MODULE_PATH;
  std::string command;
  std::vector<std::string> positional;
  std::string wavPath;
  Window window;
};

double parseNumber(const std::string& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::logic_error&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError("not a number: '" + text + "'");
  return value;
}

// The window from the five numbers after the file, or the defaults when they are left out.
Window windowOf(const Options& options) {
  Window window;
  if (options.positional.size() == 6) {
    window.stream = parseNumber(options.positional[1]);
    window.channel = parseNumber(options.positional[2]);
    window.startSec = parseNumber(options.positional[3]);
    window.durationSec = parseNumber(options.positional[4]);
    window.sampleRate = parseNumber(options.positional[5]);
  }
  return window;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if ((arg == "--module" || arg == "--wav") && !hasValue)
      throw UsageError(arg + " needs a value");
    if (arg == "--module") {
      options.modulePath = argv[++i];
    } else if (arg == "--wav") {
      options.wavPath = argv[++i];
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      options.positional.push_back(arg);
    }
  }
  bool decodes = options.command == "decode" || options.command == "decode-async";
  if (!decodes && options.command != "probe")
    throw UsageError("unknown command '" + options.command + "'");
  size_t given = options.positional.size();
  if (options.command == "probe" && given > 1) throw UsageError("probe takes one file");
  if (decodes && given != 0 && given != 1 && given != 6)
    throw UsageError("decode takes a file and five numbers");
  if (!decodes && !options.wavPath.empty()) throw UsageError("--wav goes with decode");
  options.window = windowOf(options);
  return options;
}

// A 5-second stereo tone as MP3, made with the fixture library when no file is given.
std::string makeSampleFile() {
  std::string path = veltrane::media::makeMedia("veltrane-host-sample.mp3",
                                                veltrane::media::toneSignal(44100, 2, 5.0),
                                                {"-c:a", "libmp3lame", "-b:a", "192k"});
  std::cout << "sample file: " << path << "\n";
  return path;
}

std::string fileOf(const Options& options) {
  return options.positional.empty() ? makeSampleFile() : options.positional[0];
}

// The value a script call gave back; a thrown error or a returned error value becomes an
// exception with the module's text.
addon_value__* resultOf(standin::Host& host, const standin::CallOutcome& outcome) {
  if (outcome.threw) throw std::runtime_error(outcome.thrownMessage);
  if (outcome.result == nullptr) throw std::runtime_error("the call returned no value");
  if (host.kindOf(outcome.result) == standin::Kind::Error) {
    throw std::runtime_error(host.errorMessageOf(outcome.result) + " (code " +
                             host.errorCodeOf(outcome.result) + ")");
  }
  return outcome.result;
}

addon_value__* exportedFunction(standin::Host& host, addon_value__* exports, const char* name) {
  addon_value__* function = host.get(exports, name);
  if (function == nullptr || host.kindOf(function) != standin::Kind::Function) {
    throw std::runtime_error(std::string("the module exports no function '") + name + "'");
  }
  return function;
}

std::vector<addon_value__*> decodeArguments(standin::Host& host, const std::string& file,
                                            const Window& window) {
  return {host.string(file),
          host.number(window.stream),
          host.number(window.channel),
          host.number(window.startSec),
          host.number(window.durationSec),
          host.number(window.sampleRate)};
}

// Waits for a promise, pumping the scripting-thread queue, and gives its resolved value.
addon_value__* settledValueOf(standin::Host& host, addon_value__* promise) {
  auto deadline = std::chrono::steady_clock::now() + kAsyncTimeout;
  while (host.promiseState(promise) == standin::PromiseState::Pending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("decodeAsync: no answer within 60 s");
    host.runPendingWhenQueued(1, left);
  }
  addon_value__* value = host.promiseValue(promise);
  if (host.promiseState(promise) == standin::PromiseState::Rejected) {
    throw std::runtime_error("rejected: " + host.errorMessageOf(value) + " (code " +
                             host.errorCodeOf(value) + ")");
  }
  return value;
}

void writeLittleEndian(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A mono WAV of 32-bit IEEE floats (format tag 3).
void writeWav(const std::string& path, const std::vector<float>& samples, int sampleRate) {
  std::ofstream out(path, std::ios::binary);
  uint32_t dataBytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  writeLittleEndian(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  writeLittleEndian(out, 16, 4);
  writeLittleEndian(out, 3, 2);
  writeLittleEndian(out, 1, 2);
  writeLittleEndian(out, static_cast<uint32_t>(sampleRate), 4);
  writeLittleEndian(out, static_cast<uint32_t>(sampleRate) * sizeof(float), 4);
  writeLittleEndian(out, sizeof(float), 2);
  writeLittleEndian(out, 32, 2);
  out.write("data", 4);
  writeLittleEndian(out, dataBytes, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  if (!out) throw std::runtime_error("cannot write " + path);
}

void printDecodeResult(standin::Host& host, addon_value__* result, const Options& options) {
  int sampleRate = static_cast<int>(host.numberOf(host.get(result, "sampleRate")));
  std::vector<float> samples = host.floatsOf(host.get(result, "samples"));
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  std::cout << "sample rate: " << sampleRate << "\nsamples: " << samples.size()
            << "\npeak: " << peak << "\n";
  if (!options.wavPath.empty()) {
    writeWav(options.wavPath, samples, sampleRate);
    std::cout << "wrote " << options.wavPath << "\n";
  }
}

void runCommand(standin::Host& host, addon_value__* exports, const Options& options) {
  std::string file = fileOf(options);
  if (options.command == "probe") {
    addon_value__* probe = exportedFunction(host, exports, "probe");
    std::cout << host.toJson(resultOf(host, host.call(probe, {host.string(file)}))) << "\n";
    return;
  }
  std::vector<addon_value__*> args = decodeArguments(host, file, options.window);
  if (options.command == "decode") {
    addon_value__* decode = exportedFunction(host, exports, "decode");
    printDecodeResult(host, resultOf(host, host.call(decode, args)), options);
    return;
  }
  addon_value__* decodeAsync = exportedFunction(host, exports, "decodeAsync");
  addon_value__* promise = resultOf(host, host.call(decodeAsync, args));
  printDecodeResult(host, settledValueOf(host, promise), options);
}

// Loads the module, runs the command between initialisation and termination; returns the exit
// code. Violations of the host's rules fail the run even when the command succeeded.
int runModule(const Options& options) {
  standin::Host host;
  standin::Module module(options.modulePath);
  int code = 0;
  try {
    runCommand(host, resultOf(host, module.init(host)), options);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    code = 1;
  }
  standin::CallOutcome terminated = module.terminate(host);
  if (terminated.threw) std::cerr << "error: " << terminated.thrownMessage << "\n";
  for (const std::string& violation : host.violations())
    std::cerr << "violation: " << violation << "\n";
  if (code == 0 && (terminated.threw || !host.violations().empty())) code = 3;
  host.clearViolations();  // printed above already
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runModule(parseOptions(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "veltrane-host: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "veltrane-host: " << error.what() << "\n";
    return 1;
  }
}
