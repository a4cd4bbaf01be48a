// Where decoded audio lies on the stream's timeline. The frames decoded in a row form one
// continuous run; a timestamp only says where the run lies, and a stamp far from where the run
// has got to is a real jump that starts a new run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltrane {

class RunPlacement {
 public:
  // From the stream's first packet, the first frame's stamp is exact and alone places the first
  // run; after a seek its stamp may carry a skip or a block-size change, and the run is placed
  // by what the stamps of its frames agree on.
  explicit RunPlacement(bool fromFirstPacket) : firstStampPlaces_(fromFirstPacket) {}

  // Takes the next decoded frame: its stamp in seconds (NaN for none), its sample count and
  // rate. Returns where it begins, or NaN while no frame of the run has had a stamp.
  double place(double stampSec, int count, int rate);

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

  void startRunAfterJump(double stampSec);
  void recordOffset(double offsetSec);
  double placement() const;
  double medianOffset() const;

  bool firstStampPlaces_;
  bool placed_ = false;
  double firstOffset_ = 0;  // of the first stamped frame
  Progress progress_;
  // The most recent (stamp minus audio before it) of the run's stamped frames, as a ring.
  std::array<double, kRecentOffsets> offsets_{};
  size_t offsetCount_ = 0;
  size_t nextOffset_ = 0;
};

}  // namespace veltrane
