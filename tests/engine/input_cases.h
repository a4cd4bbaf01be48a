// Inputs the module must refuse and regular files it must keep reading, shared by the engine's and
// the module's tests. Refused inputs come with a watch that tells whether a call opened what the
// input names and a bound that frees a call stuck opening it, so that a fault fails, never hangs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "media/signal_media.h"

namespace veltrane::inputs {

// A folder of its own under the system's temporary folder (short enough for socket paths),
// removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path(const std::string& name) const;

 private:
  std::string dir_;
};

// One prepared input: the path to call with and what must stay in place while it is called.
struct Input {
  std::string path;
  // A file that a call following the input would open; empty when there is none to watch.
  std::string watchedPath;
  // Frees a call stuck opening the path; empty when the path cannot block.
  std::function<void()> unblock;
  // Folders, descriptors and terminals the input needs, released with it.
  std::vector<std::shared_ptr<void>> holds;
  // The call must read none of it: a kernel file whose reading can itself do harm.
  bool unread = false;
};

struct InputCase {
  const char* name;
  std::function<Input()> make;
};
void PrintTo(const InputCase& row, std::ostream* out);

// Descriptors, playlists and scripts naming another file, FIFOs, devices, a socket, a folder, a
// NUL inside the path, a kernel file and containers outside the module's set.
const std::vector<InputCase>& refusedInputs();
// Finds a refused row by name.
const InputCase& refusedInput(const std::string& name);

// How long a refused call may take before it counts as stuck; a refusal takes no time at all.
constexpr std::chrono::seconds kRefusalBound{5};

// Made before a call that may be refused, kept until it has returned.
class RefusalWatch {
 public:
  explicit RefusalWatch(const Input& input);
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  // Ends the bound; fails the test when the call was stuck, opened the watched file or read
  // an input that must stay unread.
  void expectUntouched();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Paths that another thread keeps switching between a WAV of acceptedSignal() and a refused
// file while they are called: each call must come back within the bound, with the WAV read
// whole or the path refused.
const std::vector<InputCase>& switchingInputs();
constexpr int kSwitchingCalls = 300;

// A regular file reached in one way, holding acceptedSignal() in one container.
struct AcceptedCase {
  const char* name;
  std::function<Input()> make;
  bool lossless;  // decodes to acceptedSignal()'s samples exactly
};
void PrintTo(const AcceptedCase& row, std::ostream* out);

// Two channels at 48000 Hz, one second of ramps.
media::Signal acceptedSignal();
// What the accepted rows decode: channel 0 from the start for kAcceptedWindowSec at the file's
// rate, and the signal's samples there.
constexpr double kAcceptedWindowSec = 0.5;
std::vector<float> acceptedWindow();
// Every container of the module's set, a path through a symbolic link and a "file:" path.
const std::vector<AcceptedCase>& acceptedInputs();

}  // namespace veltrane::inputs
