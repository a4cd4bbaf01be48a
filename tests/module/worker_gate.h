// Stand-ins for the engine call of the pool's workers, installed through the test build's seams.
// The gated decode records which job ran on which thread and in what order, holds every decode
// until the test opens the gate, then runs the real engine; gatedFailure fails at once instead.
// Seams take plain function pointers, so the gate is process-wide state.
#pragma once

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace veltrane::moduletest {

// Closes the gate and forgets every recorded decode.
void resetGate();
void openGate();
// Waits (generous timeout, to avoid a hang only) until `count` decodes have entered the gate;
// returns whether they did.
bool waitForStartedDecodes(int count);
// The same for decodes that have run to their end; each worker goes on to its hand-back.
bool waitForFinishedDecodes(int count);
int startedDecodes();
int finishedDecodes();
std::vector<double> decodedStartTimes();  // startSec of each decode, in the order they began
std::set<std::thread::id> decodingThreads();

// Worker decodes for the seams.
DecodeResult gatedDecode(const std::string& path, int audioStream, int channel, double startSec,
                         double durationSec, int sampleRate);
// Passes the gate like gatedDecode, then fails at once with an empty message, without decoding.
DecodeResult gatedFailure(const std::string&, int, int, double startSec, double, int);
DecodeResult throwBadAlloc(const std::string&, int, int, double, double, int);
DecodeResult throwRuntimeError(const std::string&, int, int, double, double, int);
DecodeResult failWithoutMessage(const std::string&, int, int, double, double, int);

}  // namespace veltrane::moduletest
