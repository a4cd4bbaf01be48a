// Seams for the module's tests, compiled only into the test build of the module
// (VELTRANE_TEST_SEAMS); the deliverable has none. They let a test make the workers' engine call
// throw or block, pretend another hardware thread count, act at a fixed point of termination, and
// count the jobs not yet freed and the workers started.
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
  // Runs `hook` each time the pool's stop sequence has woken its workers and is about to join
  // them: the alive flag is cleared and the queue taken out by then. Null removes it.
  void (*setBeforeJoin)(void (*hook)());
  // The decode jobs made and not yet freed, wherever they are (queued, running, with the host).
  long (*liveJobs)();
  // The worker threads the pool has started since the module was loaded.
  long (*startedWorkers)();
};

extern "C" const VeltraneTestSeams* veltrane_test_seams();
