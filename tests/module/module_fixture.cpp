// The shared fixture of the module's tests: loading, calling exports, media and what-the-script-
// sees checks.
#include "tests/module/module_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "media/signal_media.h"

namespace veltrane::moduletest {

using veltrane::media::makeMedia;
using veltrane::media::rampSignal;
using veltrane::media::toneSignal;

// Passes the request's six fields in order to decodeMono in this process, giving the reference
// that module results are compared against byte for byte.
DecodeResult decodeDirectly(const DecodeRequest& request) {
  return decodeMono(request.path, request.audioStream, request.channel, request.startSec,
                    request.durationSec, request.sampleRate);
}

std::string stereoRampWav() {
  return makeMedia("module_ramp_2ch_48k.wav", rampSignal(48000, 2, 2.0), {"-c:a", "pcm_s16le"});
}

std::string monoToneFlac() {
  return makeMedia("module_tone_1ch_44k.flac", toneSignal(44100, 1, 3.0), {"-c:a", "flac"});
}

// Stream 0 is the 1-channel 16 kHz signal, stream 1 the 2-channel file and stream 2 the 3-channel
// file, in the order of the three -map options.
std::string threeStreamMka() {
  const std::string two =
      makeMedia("module_ramp_2ch_22k.wav", rampSignal(22050, 2, 1.0), {"-c:a", "pcm_s16le"});
  const std::string three =
      makeMedia("module_ramp_3ch_32k.wav", rampSignal(32000, 3, 1.0), {"-c:a", "pcm_s16le"});
  // The raw signal is input 0; the two files join it as inputs 1 and 2.
  return makeMedia(
      "module_three_streams.mka", rampSignal(16000, 1, 1.0),
      {"-i", two, "-i", three, "-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:a", "flac"});
}

std::string notMediaFile() {
  const std::filesystem::path dir = veltrane::media::fixtureDir();
  const std::filesystem::path finalPath = dir / "module_not_media.txt";
  if (std::filesystem::exists(finalPath)) return finalPath.string();
  // Written under a name of this process's own and renamed, so parallel tests never see half.
  const std::filesystem::path tempPath = dir / ("module_not_media." + std::to_string(getpid()));
  {
    std::ofstream out(tempPath, std::ios::binary);
    out << "plain text, not a media file\n";
  }
  std::filesystem::rename(tempPath, finalPath);
  return finalPath.string();
}

// The ramp file is made once and shared by the first five requests. Each entry follows the field
// order of DecodeRequest; for example {ramp, 0, 1, 0.5, 0.25, 0} asks for channel 1 over 0.25 s
// starting at 0.5 s.
std::vector<DecodeRequest> successfulRequests() {
  const std::string ramp = stereoRampWav();
  return {
      {ramp, 0, 0, 0.0, 1.0, 0},
      {ramp, 0, 1, 0.0, 1.0, 0},
      {ramp, 0, -1, 0.0, 2.0, 0},
      {ramp, 0, 1, 0.5, 0.25, 0},
      {ramp, 0, 0, 0.25, 0.5, 16000},
      {monoToneFlac(), 0, -1, 1.0, 1.5, 48000},
      {threeStreamMka(), 2, 2, 0.0, 0.5, 0},
  };
}

ModuleTest::ModuleTest(const char* modulePath)
    : module(std::make_unique<standin::Module>(modulePath)) {}

// Every test begins initialised; a subclass that must start uninitialised overrides this with an
// empty SetUp.
void ModuleTest::SetUp() { init(); }

// terminate() clears alive, so a test that ended terminated is not terminated again here. The
// scope and violation checks run either way.
void ModuleTest::TearDown() {
  if (alive) terminate();
  EXPECT_EQ(host.openScopes(), 0);
  EXPECT_EQ(host.violations(), std::vector<std::string>{});
}

// exports and alive are set even when the checks fail, so later calls and TearDown still act on
// whatever the host returned.
addon_value__* ModuleTest::init() {
  const CallOutcome outcome = module->init(host);
  EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
  EXPECT_NE(outcome.result, nullptr);
  exports = outcome.result;
  alive = true;
  return exports;
}

void ModuleTest::terminate() {
  const CallOutcome outcome = module->terminate(host);
  EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
  alive = false;
}

// Always targets the exports object of the most recent init(), not any earlier one.
CallOutcome ModuleTest::callExport(const std::string& name,
                                   const std::vector<addon_value__*>& args) {
  return callOn(exports, name, args);
}

CallOutcome ModuleTest::callOn(addon_value__* exportsObject, const std::string& name,
                               const std::vector<addon_value__*>& args) {
  addon_value__* function = host.get(exportsObject, name);
  // A missing or non-function property records a failure and returns an empty outcome instead of
  // asking the host to call it.
  if (function == nullptr || host.kindOf(function) != Kind::Function) {
    ADD_FAILURE() << "the exports hold no function " << name;
    return {};
  }
  return host.call(function, args);
}

// The order matches the usage text decode(path, audioStream, channel, startSec, durationSec,
// sampleRate); integers and doubles both travel as host numbers.
std::vector<addon_value__*> ModuleTest::decodeArgs(const DecodeRequest& request) {
  return {host.string(request.path),        host.number(request.audioStream),
          host.number(request.channel),     host.number(request.startSec),
          host.number(request.durationSec), host.number(request.sampleRate)};
}

CallOutcome ModuleTest::probe(const std::string& path) {
  return callExport("probe", {host.string(path)});
}

CallOutcome ModuleTest::decode(const DecodeRequest& request) {
  return callExport("decode", decodeArgs(request));
}

// Returns nullptr rather than aborting when no promise comes back, so the test goes on. The
// pending check proves the promise did not settle during the call itself.
addon_value__* ModuleTest::decodeAsync(const DecodeRequest& request) {
  const CallOutcome outcome = callExport("decodeAsync", decodeArgs(request));
  EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
  if (outcome.result == nullptr || host.kindOf(outcome.result) != Kind::Promise) {
    ADD_FAILURE() << "decodeAsync returned no promise";
    return nullptr;
  }
  EXPECT_EQ(host.promiseState(outcome.result), PromiseState::Pending);
  return outcome.result;
}

std::vector<addon_value__*> ModuleTest::decodeAsyncAll(const std::vector<DecodeRequest>& requests) {
  std::vector<addon_value__*> promises;
  for (const DecodeRequest& request : requests) promises.push_back(decodeAsync(request));
  // Settling only after every request is posted lets the jobs overlap in the pool.
  settle(requests.size());
  return promises;
}

// Each round asks for only the jobs still missing. For example, with a count of 3, a round that
// runs 1 job is followed by one that asks for 2, each round waiting at most 5 s for a job to be
// queued.
void ModuleTest::settle(size_t count) {
  // Waits only to avoid a hang; the generous timeout asserts nothing about speed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  size_t ran = 0;
  while (ran < count && std::chrono::steady_clock::now() < deadline) {
    ran += host.runPendingWhenQueued(count - ran, std::chrono::seconds(5));
  }
  EXPECT_EQ(ran, count) << "handed-back jobs that ran on the scripting thread";
}

// A thrown error must carry a null code and leave no result, unlike returned or rejected errors,
// whose code is "-1".
void ModuleTest::expectThrown(const CallOutcome& outcome, const std::string& message) {
  EXPECT_TRUE(outcome.threw);
  EXPECT_TRUE(outcome.thrownCodeIsNull) << "code: " << outcome.thrownCode;
  EXPECT_EQ(outcome.thrownMessage, message);
  EXPECT_EQ(outcome.result, nullptr);
}

void ModuleTest::expectErrorValue(addon_value__* value, const std::string& message) {
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(host.kindOf(value), Kind::Error);
  EXPECT_EQ(host.errorCodeOf(value), "-1");
  EXPECT_EQ(host.errorMessageOf(value), message);
}

void ModuleTest::expectReturnedError(const CallOutcome& outcome, const std::string& message) {
  EXPECT_FALSE(outcome.threw) << outcome.thrownMessage;
  expectErrorValue(outcome.result, message);
}

// The keys must be exactly sampleRate and samples, in that order.
void ModuleTest::expectDecodeObject(addon_value__* object, const DecodeResult& expected) {
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(host.kindOf(object), Kind::Object);
  EXPECT_EQ(host.keysOf(object), (std::vector<std::string>{"sampleRate", "samples"}));
  EXPECT_EQ(host.numberOf(host.get(object, "sampleRate")), expected.sampleRate);
  addon_value__* samples = host.get(object, "samples");
  ASSERT_NE(samples, nullptr);
  ASSERT_EQ(host.kindOf(samples), Kind::ArrayBuffer);
  const std::vector<uint8_t> bytes = host.bytesOf(samples);
  // The size is checked first, so 24000 expected samples need exactly 96000 bytes; an empty result
  // skips memcmp.
  ASSERT_EQ(bytes.size(), expected.samples.size() * sizeof(float));
  // Byte for byte: the floats travel as the machine's own representation.
  EXPECT_TRUE(bytes.empty() ||
              std::memcmp(bytes.data(), expected.samples.data(), bytes.size()) == 0);
}

void ModuleTest::expectResolved(addon_value__* promise, const DecodeResult& expected) {
  ASSERT_NE(promise, nullptr);
  // On failure the settled value is printed as JSON, so a rejection shows its error.
  ASSERT_EQ(host.promiseState(promise), PromiseState::Resolved)
      << host.toJson(host.promiseValue(promise));
  expectDecodeObject(host.promiseValue(promise), expected);
}

void ModuleTest::expectRejected(addon_value__* promise, const std::string& message) {
  ASSERT_NE(promise, nullptr);
  ASSERT_EQ(host.promiseState(promise), PromiseState::Rejected);
  expectErrorValue(host.promiseValue(promise), message);
}

// The base TearDown runs first, so termination happens with the test's seams still installed. Only
// then is each seam put back.
void SeamsModuleTest::TearDown() {
  ModuleTest::TearDown();
  // The library may stay loaded after dlclose: leave it as the next load expects it.
  seams().setWorkerDecode(nullptr);
  seams().setHardwareConcurrency(-1);
  seams().setBeforeJoin(nullptr);
}

// Throws rather than crashing when the symbol is absent, which is the case for the deliverable: it
// exports no seams.
const VeltraneTestSeams& SeamsModuleTest::seams() {
  using SeamsFunction = const VeltraneTestSeams* (*)();
  auto function = reinterpret_cast<SeamsFunction>(module->symbol("veltrane_test_seams"));
  if (function == nullptr) throw std::runtime_error("the test build exports no seams");
  return *function();
}

}  // namespace veltrane::moduletest
