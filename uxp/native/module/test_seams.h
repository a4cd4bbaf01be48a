// Seams for the module's tests, compiled only into the test build of the module
// (VELTRANE_TEST_SEAMS); the deliverable has none. They let a test make the workers' engine call
// throw or block, and pretend another hardware thread count.
#pragma once

#include <string>

#include "engine/engine.h"

using VeltraneWorkerDecode = veltrane::DecodeResult (*)(const std::string& path, int audioStream,
                                                        int channel, double startSec,
                                                        double durationSec, int sampleRate);

struct VeltraneTestSeams {
  // Replaces the engine call that the pool's workers make; null restores veltrane::decodeMono.
  void (*setWorkerDecode)(VeltraneWorkerDecode decode);
  // Replaces what std::thread::hardware_concurrency() reports; a negative count restores it.
  void (*setHardwareConcurrency)(long count);
};

extern "C" const VeltraneTestSeams* veltrane_test_seams();
