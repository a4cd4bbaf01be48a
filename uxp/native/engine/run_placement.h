// Where decoded audio lies on the stream's timeline. The frames decoded in a row form one
// continuous run placed by their stamps. A stamp that disagrees with the run is a step only once
// the next stamped frame agrees with it; otherwise it is a stray and moves nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltrane {

class RunPlacement {
 public:
  // What the frame just taken decided about the frames since a stamp that disagreed with the run.
  enum class Verdict { none, step, stray };

  // Where a frame begins, in seconds; NaN where nothing places it yet.
  struct Place {
    Verdict verdict = Verdict::none;  // on the frames before this one
    double begin;                     // under the run as it stands
    double ifStep;                    // under the step awaiting its verdict; NaN when none awaits
    bool awaitsVerdict() const;
  };

  // From the stream's first packet, the first frame's stamp is exact and alone places the run;
  // after a seek its stamp may carry a skip or a block-size change, and the run is placed by
  // what the stamps of its frames agree on. tickSec is the stamps' unit.
  RunPlacement(bool fromFirstPacket, double tickSec);

  // Takes the next decoded frame: its stamp in seconds (NaN for none), its sample count and rate.
  Place place(double stampSec, int count, int rate);

  // No verdict will come (the input ended, or no stamp followed for too long): the step awaiting
  // one is taken as a stray.
  void dismissStep();

 private:
  // Seconds of audio in the run so far, each stretch of one rate counted in whole samples.
  struct Progress {
    double secondsBefore = 0;  // of the stretches at other rates
    int64_t samples = 0;       // at rate
    int rate = 0;
    double seconds() const;
    void advance(int count, int frameRate);
  };

  // Enough frames for about a second of pre-roll, few enough that a median stays cheap.
  static constexpr size_t kRecentOffsets = 63;

  Verdict judge(double offsetSec);
  bool agrees(double offsetSec, double withSec) const;
  void startSegment(double firstOffsetSec, double confirmingOffsetSec);
  void recordOffset(double offsetSec);
  double placement() const;
  double medianOffset() const;

  bool firstStampPlaces_;
  double agreementSec_;
  bool placed_ = false;
  double firstOffset_ = 0;  // of the first stamped frame
  bool stepAwaits_ = false;
  double stepOffset_ = 0;  // of the stamp that disagreed
  Progress progress_;
  // The most recent (stamp minus audio before it) of the stamps the run agrees with, as a ring.
  std::array<double, kRecentOffsets> offsets_{};
  size_t offsetCount_ = 0;
  size_t nextOffset_ = 0;
};

}  // namespace veltrane
