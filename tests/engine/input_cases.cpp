// Refused and accepted inputs, made at test time: the media by FFmpeg's own muxers, the rest
// (FIFOs, terminals, device nodes, sockets, playlists) by the system calls that make them.
#include "tests/engine/input_cases.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::inputs {
namespace {

namespace fs = std::filesystem;
using media::makeMedia;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor that the watchdog's thread may close early.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  void close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

// Puts a file open for reading on descriptor `number`, as a process inherits one, and puts back
// what was there before.
class FileOnDescriptor {
 public:
  FileOnDescriptor(const std::string& file, int number)
      : number_(number), saved_(::fcntl(number, F_DUPFD_CLOEXEC, 0)) {
    const Descriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0 || ::dup2(opened.get(), number) < 0) {
      const std::runtime_error error = systemError("cannot open " + file);
      if (saved_ >= 0) ::close(saved_);
      throw error;
    }
  }
  ~FileOnDescriptor() {
    if (saved_ < 0) {
      ::close(number_);
      return;
    }
    ::dup2(saved_, number_);
    ::close(saved_);
  }
  FileOnDescriptor(const FileOnDescriptor&) = delete;
  FileOnDescriptor& operator=(const FileOnDescriptor&) = delete;

 private:
  int number_;
  int saved_;
};

// The media the refused rows name or hold.
std::string rampWav() {
  return makeMedia("input_ramp.wav", acceptedSignal(), {"-c:a", "pcm_s16le"});
}
std::string toneMp3() {
  return makeMedia("input_tone.mp3", media::toneSignal(44100, 1, 1.0), {"-c:a", "libmp3lame"});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A text file naming a copy of an MP3 next to it, which following the text would open.
Input textNamingMedia(const std::string& textName, const std::string& text) {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string named = scratch->path("named.mp3");
  fs::copy_file(toneMp3(), named);
  const std::string path = scratch->path(textName);
  writeText(path, text);
  return Input{path, named, {}, {scratch}};
}

Input onDescriptor(int number, const std::string& path) {
  Input input;
  input.path = path;
  input.holds.push_back(std::make_shared<FileOnDescriptor>(rampWav(), number));
  return input;
}

// Makes a folder the working directory, and puts back the one before.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

// A regular file named like a pipe, next to the descriptor the name points at: it passes every
// check on the file itself, so only the protocol whitelist keeps FFmpeg off the descriptor.
Input pipeNamedRegularFile(int number) {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string name = "pipe:" + std::to_string(number);
  fs::copy_file(rampWav(), scratch->path(name));
  Input input = onDescriptor(number, name);
  input.holds.push_back(std::make_shared<WorkingDirectory>(scratch->path("")));
  input.holds.push_back(scratch);
  return input;
}

// Opening a FIFO for reading waits for a writer; one that opens and closes at once lets the
// reader through to an empty stream.
void releaseFifoReader(const std::string& fifo) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string makeFifo(const ScratchDir& scratch) {
  const std::string fifoPath = scratch.path("no-writer.wav");
  if (::mkfifo(fifoPath.c_str(), 0600) != 0) throw systemError("cannot make " + fifoPath);
  return fifoPath;
}

// A FIFO with no writer, called as `prefix` + its path, or through a link when `viaLink`.
Input fifo(const std::string& prefix, bool viaLink) {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string fifoPath = makeFifo(*scratch);
  Input input;
  input.path = fifoPath;
  if (viaLink) {
    input.path = scratch->path("link.wav");
    fs::create_symlink(fifoPath, input.path);
  }
  input.path = prefix + input.path;
  input.unblock = [fifoPath] { releaseFifoReader(fifoPath); };
  input.holds.push_back(scratch);
  return input;
}

// A symbolic link that a thread of its own points at one target, then at the other, as fast as
// it can until destroyed. Each switch replaces the link in one rename, so the path always names
// one of the two.
class FlippingLink {
 public:
  FlippingLink(std::shared_ptr<ScratchDir> scratch, std::string first, std::string second)
      : scratch_(std::move(scratch)),
        link_(scratch_->path("flipping.wav")),
        staging_(scratch_->path("flipping.next")),
        targets_{std::move(first), std::move(second)} {
    if (!pointAt(targets_[0])) throw systemError("cannot link " + link_);
    thread_ = std::thread([this] {
      for (size_t next = 1; !stop_ && pointAt(targets_[next]); next ^= 1) {
      }
    });
  }
  ~FlippingLink() {
    stop_ = true;
    thread_.join();
  }
  FlippingLink(const FlippingLink&) = delete;
  FlippingLink& operator=(const FlippingLink&) = delete;

  const std::string& path() const { return link_; }

 private:
  bool pointAt(const std::string& target) const {
    ::unlink(staging_.c_str());
    return ::symlink(target.c_str(), staging_.c_str()) == 0 &&
           ::rename(staging_.c_str(), link_.c_str()) == 0;
  }

  std::shared_ptr<ScratchDir> scratch_;  // first: outlives the thread that links in it
  std::string link_;
  std::string staging_;
  std::string targets_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A FIFO without a writer in place of the WAV blocks whoever opens it without O_NONBLOCK.
Input linkFlippingBetweenWavAndFifo() {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string fifoPath = makeFifo(*scratch);
  auto link = std::make_shared<FlippingLink>(scratch, rampWav(), fifoPath);
  Input input;
  input.path = link->path();
  input.unblock = [fifoPath] { releaseFifoReader(fifoPath); };
  input.holds.push_back(link);
  return input;
}

// The far end of a pseudo-terminal: a character device whose reads wait for the near end, and
// fail once it has closed.
Input terminal() {
  auto nearEnd = std::make_shared<Descriptor>(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (nearEnd->get() < 0 || ::grantpt(nearEnd->get()) != 0 || ::unlockpt(nearEnd->get()) != 0) {
    throw systemError("cannot open a pseudo-terminal");
  }
  Input input;
  input.path = ::ptsname(nearEnd->get());
  input.unblock = [nearEnd] { nearEnd->close(); };
  input.holds.push_back(nearEnd);
  return input;
}

// A node of the device's numbers in a folder of its own, so that an open of it is this test's
// alone to observe; the device itself, unwatched, where nodes cannot be made.
Input deviceNode(const std::string& device) {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string node = scratch->path("device.wav");
  struct stat status {};
  if (::stat(device.c_str(), &status) == 0 &&
      ::mknod(node.c_str(), S_IFCHR | 0600, status.st_rdev) == 0 &&
      Descriptor(::open(node.c_str(), O_RDONLY | O_CLOEXEC)).get() >= 0) {
    return Input{node, node, {}, {scratch}};
  }
  return Input{device, "", {}, {}};
}

Input unixSocket() {
  auto scratch = std::make_shared<ScratchDir>();
  auto socket = std::make_shared<Descriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = scratch->path("socket.wav");
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (socket->get() < 0 ||
      ::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw systemError("cannot bind " + path);
  }
  return Input{path, "", {}, {socket, scratch}};
}

Input folder() {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string path = scratch->path("folder.wav");
  fs::create_directory(path);
  return Input{path, path, {}, {scratch}};
}

// The part before the NUL names a copy of a WAV file.
Input nulInsidePath() {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string copy = scratch->path("a.wav");
  fs::copy_file(rampWav(), copy);
  return Input{copy + std::string(1, '\0') + ".txt", copy, {}, {scratch}};
}

Input plainFile(const std::string& path) { return Input{path, "", {}, {}}; }

// A regular file of the kernel's that anyone may read.
Input kernelFile(const std::string& path) { return Input{path, "", {}, {}, true}; }

Input throughLink(const std::string& target) {
  auto scratch = std::make_shared<ScratchDir>();
  const std::string link = scratch->path("link.wav");
  fs::create_symlink(target, link);
  return Input{link, "", {}, {scratch}};
}

// Each whitelisted demuxer by one file of acceptedSignal().
std::function<Input()> encoded(const std::string& fileName, std::vector<std::string> args) {
  return [fileName, args] { return plainFile(makeMedia(fileName, acceptedSignal(), args)); };
}

// Watches a path for opens or reads (inotify's events) from the moment it is made.
class FileWatch {
 public:
  FileWatch(const std::string& path, uint32_t events)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() < 0 || ::inotify_add_watch(fd_.get(), path.c_str(), events) < 0) {
      throw systemError("cannot watch " + path);
    }
  }
  bool sawEvent() const {
    alignas(inotify_event) char events[4096];
    return ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  Descriptor fd_;
};

// Runs `unblock` once the bound has passed without a disarm.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> unblock)
      : thread_([this, unblock = std::move(unblock)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wake_.wait_for(lock, kRefusalBound, [this] { return disarmed_; })) return;
          fired_ = true;
          lock.unlock();
          unblock();
        }) {}
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Returns whether the bound passed first.
  bool disarm() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "veltrane-inputs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw systemError("cannot make " + pattern);
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string ScratchDir::path(const std::string& name) const { return dir_ + "/" + name; }

void PrintTo(const InputCase& row, std::ostream* out) { *out << row.name; }
void PrintTo(const AcceptedCase& row, std::ostream* out) { *out << row.name; }

const std::vector<InputCase>& refusedInputs() {
  // A descriptor number the process holds for nothing else.
  constexpr int kInherited = 57;
  static const std::vector<InputCase> rows = {
      {"PipeOnInheritedDescriptor",
       [] { return onDescriptor(kInherited, "pipe:" + std::to_string(kInherited)); }},
      {"PipeOnStandardInput", [] { return onDescriptor(STDIN_FILENO, "pipe:0"); }},
      {"PipeWithoutNumber", [] { return onDescriptor(STDIN_FILENO, "pipe:"); }},
      {"PipeNamedRegularFile", [] { return pipeNamedRegularFile(kInherited); }},
      {"HlsPlaylist",
       [] {
         return textNamingMedia("list.m3u8",
                                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                "#EXTINF:1.0,\nnamed.mp3\n#EXT-X-ENDLIST\n");
       }},
      {"ConcatScript",
       [] { return textNamingMedia("list.ffconcat", "ffconcat version 1.0\nfile 'named.mp3'\n"); }},
      {"FifoWithoutWriter", [] { return fifo("", false); }},
      {"FilePrefixedFifo", [] { return fifo("file:", false); }},
      {"LinkToFifo", [] { return fifo("", true); }},
      {"Terminal", terminal},
      {"NullDevice", [] { return deviceNode("/dev/null"); }},
      {"ZeroDevice", [] { return deviceNode("/dev/zero"); }},
      {"Socket", unixSocket},
      {"Folder", folder},
      {"NulInsidePath", nulInsidePath},
      {"ProcStatus", [] { return kernelFile("/proc/self/status"); }},
      {"Avi",
       [] {
         return plainFile(makeMedia("input_ramp.avi", acceptedSignal(), {"-c:a", "pcm_s16le"}));
       }},
      {"MpegProgramStream",
       [] {
         return plainFile(makeMedia("input_tone.mpg", acceptedSignal(), {"-c:a", "mp2"}));
       }},
  };
  return rows;
}

const InputCase& refusedInput(const std::string& name) {
  for (const InputCase& row : refusedInputs()) {
    if (name == row.name) return row;
  }
  throw std::invalid_argument("no refused input " + name);
}

const std::vector<InputCase>& switchingInputs() {
  static const std::vector<InputCase> rows = {
      {"LinkFlippedBetweenWavAndFifo", linkFlippingBetweenWavAndFifo},
  };
  return rows;
}

class RefusalWatch::Impl {
 public:
  explicit Impl(const Input& input) : path_(input.path), watchedPath_(input.watchedPath) {
    if (!input.watchedPath.empty()) {
      openWatch_ = std::make_unique<FileWatch>(input.watchedPath, IN_OPEN);
    }
    if (input.unread) readWatch_ = std::make_unique<FileWatch>(input.path, IN_ACCESS);
    if (input.unblock) watchdog_ = std::make_unique<Watchdog>(input.unblock);
  }
  void expectUntouched() {
    if (watchdog_) {
      EXPECT_FALSE(watchdog_->disarm()) << "the call was stuck opening the input";
    }
    if (openWatch_) {
      EXPECT_FALSE(openWatch_->sawEvent()) << "the call opened " << watchedPath_;
    }
    if (readWatch_) {
      EXPECT_FALSE(readWatch_->sawEvent()) << "the call read " << path_;
    }
  }

 private:
  std::string path_;
  std::string watchedPath_;
  std::unique_ptr<FileWatch> openWatch_;
  std::unique_ptr<FileWatch> readWatch_;
  std::unique_ptr<Watchdog> watchdog_;
};

RefusalWatch::RefusalWatch(const Input& input) : impl_(std::make_unique<Impl>(input)) {}
RefusalWatch::~RefusalWatch() = default;
void RefusalWatch::expectUntouched() { impl_->expectUntouched(); }

media::Signal acceptedSignal() { return media::rampSignal(48000, 2, 1.0); }

std::vector<float> acceptedWindow() {
  const media::Signal signal = acceptedSignal();
  std::vector<float> samples = signal.channelSamples(0);
  samples.resize(static_cast<size_t>(kAcceptedWindowSec * signal.sampleRate));
  return samples;
}

const std::vector<AcceptedCase>& acceptedInputs() {
  static const std::vector<AcceptedCase> rows = {
      {"Wav", [] { return plainFile(rampWav()); }, true},
      {"Wave64", encoded("input_ramp.w64", {"-c:a", "pcm_s16le"}), true},
      {"Aiff", encoded("input_ramp.aiff", {"-c:a", "pcm_s16be"}), true},
      {"Caf", encoded("input_ramp.caf", {"-c:a", "pcm_s16le"}), true},
      {"Flac", encoded("input_ramp.flac", {"-c:a", "flac"}), true},
      {"MatroskaFlac", encoded("input_ramp.mka", {"-c:a", "flac"}), true},
      {"MxfAfterVideo",
       encoded("input_ramp.mxf",
               {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-map", "1:v", "-map",
                "0:a", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"}),
       true},
      {"Mp3", encoded("input_ramp.mp3", {"-c:a", "libmp3lame"}), false},
      {"AdtsAac", encoded("input_ramp.aac", {"-c:a", "aac"}), false},
      {"Mp4Aac", encoded("input_ramp.m4a", {"-c:a", "aac"}), false},
      {"Ac3", encoded("input_ramp.ac3", {"-c:a", "ac3"}), false},
      {"Eac3", encoded("input_ramp.eac3", {"-c:a", "eac3"}), false},
      {"Dts", encoded("input_ramp.dts", {"-c:a", "dca", "-strict", "-2"}), false},
      {"AsfWma", encoded("input_ramp.wma", {"-c:a", "wmav2"}), false},
      {"MpegTsMp2", encoded("input_ramp.ts", {"-c:a", "mp2"}), false},
      {"OggVorbis", encoded("input_ramp.ogg", {"-c:a", "libvorbis"}), false},
      {"SymbolicLink", [] { return throughLink(rampWav()); }, true},
      {"FilePrefix", [] { return plainFile("file:" + rampWav()); }, true},
  };
  return rows;
}

}  // namespace veltrane::inputs
