// The decoded audio's place on the timeline: one continuous run, placed by its stamps.
#include "engine/run_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrane {
namespace {

// Further than this from where the run has got to, a stamp is a real jump (libswresample's
// min_hard_comp); anything nearer is the stamps' own noise.
constexpr double kJumpSec = 0.1;

}  // namespace

double RunPlacement::Progress::seconds() const {
  return rate > 0 ? secondsBefore + static_cast<double>(samples) / rate : secondsBefore;
}

// A change of rate midstream closes the stretch before it, so that each is counted at its own.
void RunPlacement::Progress::advance(int count, int frameRate) {
  if (frameRate != rate) {
    secondsBefore = seconds();
    samples = 0;
    rate = frameRate;
  }
  samples += count;
}

double RunPlacement::place(double stampSec, int count, int rate) {
  if (!std::isnan(stampSec)) {
    const double offset = stampSec - progress_.seconds();
    if (!placed_) {
      placed_ = true;
      firstOffset_ = offset;
      recordOffset(offset);
    } else if (std::fabs(offset - placement()) > kJumpSec) {
      startRunAfterJump(stampSec);
    } else {
      recordOffset(offset);
    }
  }
  const double begin =
      placed_ ? placement() + progress_.seconds() : std::numeric_limits<double>::quiet_NaN();
  progress_.advance(count, rate);
  return begin;
}

// The audio jumps: what the stamps before said no longer holds, and nothing of the new run has
// been decoded before this frame.
void RunPlacement::startRunAfterJump(double stampSec) {
  firstStampPlaces_ = false;
  progress_ = {};
  offsetCount_ = 0;
  nextOffset_ = 0;
  recordOffset(stampSec);
}

void RunPlacement::recordOffset(double offsetSec) {
  offsets_[nextOffset_] = offsetSec;
  nextOffset_ = (nextOffset_ + 1) % kRecentOffsets;
  offsetCount_ = std::min(offsetCount_ + 1, kRecentOffsets);
}

double RunPlacement::placement() const { return firstStampPlaces_ ? firstOffset_ : medianOffset(); }

// The median of the recent offsets: a few stamps off by a skip or a block-size change move
// nothing, as long as most agree.
double RunPlacement::medianOffset() const {
  std::array<double, kRecentOffsets> sorted = offsets_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(offsetCount_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((offsetCount_ - 1) / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

}  // namespace veltrane
