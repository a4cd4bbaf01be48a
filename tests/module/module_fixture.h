// The module loaded by the stand-in host as a host loads it (dlopen, uxp_addon_init), with helpers
// to call its exports by name and to check what the script sees. Every test starts with an
// initialisation and ends with a termination, then checks that no handle scope is left open and
// that the host recorded no breach of its rules.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/standin_host.h"
#include "module/test_seams.h"

namespace veltrane::moduletest {

using standin::CallOutcome;
using standin::Kind;
using standin::Op;
using standin::PromiseState;

// The six arguments of decode and decodeAsync.
struct DecodeRequest {
  std::string path;
  int audioStream = 0;
  int channel = -1;
  double startSec = 0.0;
  double durationSec = 1.0;
  int sampleRate = 0;
};

// What the engine itself makes of a request, called directly in this process.
DecodeResult decodeDirectly(const DecodeRequest& request);

// Media made at test time from signals whose samples are known.
std::string stereoRampWav();   // 48 kHz, 2 channels, 2 s, 16-bit PCM
std::string monoToneFlac();    // 44.1 kHz, 1 channel, 3 s, FLAC
std::string threeStreamMka();  // three audio streams: 1, 2 and 3 channels
std::string notMediaFile();    // a text file

// Requests that decode successfully: picked channels, the mix, a window inside the file, a
// resampled rate, a lossy-free FLAC stream and the last stream of a file of three.
std::vector<DecodeRequest> successfulRequests();

class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(const char* modulePath = VELTRANE_MODULE_PATH);
  void SetUp() override;
  void TearDown() override;

  // Initialises the module with a new exports object and checks the call succeeded.
  addon_value__* init();
  // Terminates the module; the call must report no error.
  void terminate();

  CallOutcome callExport(const std::string& name, const std::vector<addon_value__*>& args = {});
  CallOutcome callOn(addon_value__* exportsObject, const std::string& name,
                     const std::vector<addon_value__*>& args = {});
  std::vector<addon_value__*> decodeArgs(const DecodeRequest& request);
  CallOutcome probe(const std::string& path);
  CallOutcome decode(const DecodeRequest& request);
  // Calls decodeAsync and requires a pending promise back.
  addon_value__* decodeAsync(const DecodeRequest& request);
  // Requests each in turn, then settles them all; returns the promises in request order.
  std::vector<addon_value__*> decodeAsyncAll(const std::vector<DecodeRequest>& requests);
  // Runs queued scripting-thread requests until `count` have run (generous timeout).
  void settle(size_t count);

  // What the script sees.
  void expectThrown(const CallOutcome& outcome, const std::string& message);
  void expectErrorValue(addon_value__* value, const std::string& message);
  void expectReturnedError(const CallOutcome& outcome, const std::string& message);
  void expectDecodeObject(addon_value__* object, const DecodeResult& expected);
  void expectResolved(addon_value__* promise, const DecodeResult& expected);
  void expectRejected(addon_value__* promise, const std::string& message);

  // Declared before the host so that the host, which may still finalise jobs, goes first.
  std::unique_ptr<standin::Module> module;
  standin::Host host;
  addon_value__* exports = nullptr;
  bool alive = false;
};

// The test build of the module, whose worker decode and hardware count a test can replace.
class SeamsModuleTest : public ModuleTest {
 protected:
  SeamsModuleTest() : ModuleTest(VELTRANE_SEAMS_MODULE_PATH) {}
  void TearDown() override;
  const VeltraneTestSeams& seams();
};

}  // namespace veltrane::moduletest
