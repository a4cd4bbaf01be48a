// The yardstick of the engine's windows: a stream decoded from its first packet without a seek,
// each frame laid on the stream's timeline at its timestamp. Built on the FFmpeg libraries alone,
// apart from the engine, so that a misplaced or misconverted window shows sample for sample.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::testing {

// The window [startSec, startSec + durationSec) of the audioStream-th audio stream (negative: the
// first), one channel (negative: the mix), at the stream's own rate:
// the stream decoded from its first packet with no seek, each frame laid on the stream's timeline
// at its timestamp (stream start time not subtracted), cut at startSec, with zeros where no frame
// covers.
// The mix is libswresample's default matrix to mono, taken afresh for every stretch of one
// layout; a picked channel that a stretch's layout lacks is silence there. The window ends where
// the stream ends when that lies inside it. Throws std::runtime_error on any failure, and for a
// stream whose rate changes midstream.
std::vector<float> referenceWindow(const std::string& path, int audioStream, int channel,
                                   double startSec, double durationSec);

// Success when decodeMono of the window at the stream's own rate succeeds and holds exactly the
// reference's samples; otherwise says how many differ and where the first does.
::testing::AssertionResult windowEqualsReference(const std::string& path, int audioStream,
                                                 int channel, double startSec, double durationSec);

}  // namespace veltrane::testing
