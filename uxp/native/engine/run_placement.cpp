// The decoded audio's place on the timeline: one continuous run, placed by its stamps, that
// follows a step once the stamp after it confirms it.
#include "engine/run_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrane {
namespace {

// Nearer than this, two placements agree. Millisecond stamps lie up to a millisecond apart, and
// the MP3 decoder's first frame at a wrong rate runs 2.1 ms short (1152 samples at 48 kHz in
// place of 44.1 kHz); a 5 ms step shows as at least 4 ms at millisecond stamps.
constexpr double kAgreementSec = 0.003;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

}  // namespace

bool RunPlacement::Place::awaitsVerdict() const { return !std::isnan(ifStep); }

RunPlacement::RunPlacement(bool fromFirstPacket, double tickSec)
    : firstStampPlaces_(fromFirstPacket), agreementSec_(std::max(kAgreementSec, tickSec)) {}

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

RunPlacement::Place RunPlacement::place(double stampSec, int count, int rate) {
  Place place;
  if (!std::isnan(stampSec)) place.verdict = judge(stampSec - progress_.seconds());
  place.begin = placed_ ? placement() + progress_.seconds() : kNone;
  place.ifStep = stepAwaits_ ? stepOffset_ + progress_.seconds() : kNone;
  progress_.advance(count, rate);
  return place;
}

void RunPlacement::dismissStep() { stepAwaits_ = false; }

// Takes one stamp's offset (stamp minus the audio before it): the run's first, one that agrees
// with the run, the verdict on a step awaiting one, or a new step to await the next stamp.
RunPlacement::Verdict RunPlacement::judge(double offsetSec) {
  if (!placed_) {
    placed_ = true;
    firstOffset_ = offsetSec;
    recordOffset(offsetSec);
    return Verdict::none;
  }
  Verdict verdict = Verdict::none;
  if (stepAwaits_) {
    stepAwaits_ = false;
    // A stamp between the two placements counts for the run: a stray moves nothing.
    if (!agrees(offsetSec, placement()) && agrees(offsetSec, stepOffset_)) {
      startSegment(stepOffset_, offsetSec);
      return Verdict::step;
    }
    verdict = Verdict::stray;
  }
  if (agrees(offsetSec, placement())) {
    recordOffset(offsetSec);
  } else {
    stepAwaits_ = true;
    stepOffset_ = offsetSec;
  }
  return verdict;
}

bool RunPlacement::agrees(double offsetSec, double withSec) const {
  return std::fabs(offsetSec - withSec) <= agreementSec_;
}

// After a step the run is placed as at its start, with the step's stamp as the first.
void RunPlacement::startSegment(double firstOffsetSec, double confirmingOffsetSec) {
  firstOffset_ = firstOffsetSec;
  offsetCount_ = 0;
  nextOffset_ = 0;
  recordOffset(firstOffsetSec);
  recordOffset(confirmingOffsetSec);
}

void RunPlacement::recordOffset(double offsetSec) {
  offsets_[nextOffset_] = offsetSec;
  nextOffset_ = (nextOffset_ + 1) % kRecentOffsets;
  offsetCount_ = std::min(offsetCount_ + 1, kRecentOffsets);
}

double RunPlacement::placement() const { return firstStampPlaces_ ? firstOffset_ : medianOffset(); }

// The median of the recent offsets: stamps rounded to their unit either way move nothing, as long
// as most agree.
double RunPlacement::medianOffset() const {
  std::array<double, kRecentOffsets> sorted = offsets_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(offsetCount_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((offsetCount_ - 1) / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

}  // namespace veltrane
