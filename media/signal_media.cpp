// Signal media: signals with known samples, handed to the ffmpeg command line through its
// standard input and cached as files that every test process can share.
#include "media/signal_media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Declared here because posix_spawnp needs an environment to hand on; ffmpeg inherits this
// process's environment unchanged, PATH included.
extern char** environ;

namespace veltrane::media {
namespace {

constexpr double kPi = 3.14159265358979323846;
// A sample's step runs from 0 to 15999, giving values from -16000/32768 up to 15998/32768.
constexpr int kRampPeriod = 16000;  // samples per ramp cycle, stepping 2 LSB of 16-bit PCM
constexpr int kRampChannelOffset = 1601;
// A block of 4096 frames holds 4096 × channels floats; in stereo that is 8192 floats, 32768 bytes
// per send.
constexpr int64_t kFramesPerWrite = 4096;

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// In the fixed prefix, -nostdin stops ffmpeg reading keys from standard input, -loglevel error
// keeps the test output quiet, and -y overwrites the output path without asking.
std::vector<std::string> commandLine(const std::vector<std::string>& args) {
  std::vector<std::string> line = {"ffmpeg",    "-nostdin", "-hide_banner",
                                   "-loglevel", "error",    "-y"};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Joins the words with single spaces and no quoting, so the result is only for error messages and
// never for running.
std::string describe(const std::vector<std::string>& line) {
  std::string text;
  for (const std::string& word : line) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Starts ffmpeg without a shell, so that no path or argument is ever interpreted. With
// stdinFd >= 0 the child reads that descriptor as its standard input, else /dev/null.
pid_t spawnFfmpeg(const std::vector<std::string>& line, int stdinFd) {
  std::vector<char*> argv;
  // The pointers stay valid because `line` outlives the spawn; ffmpeg gets its own copy of the
  // arguments.
  for (const std::string& word : line) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp searches PATH for "ffmpeg". It returns an error number rather than setting errno,
  // which is why rc goes to strerror. The file actions are destroyed before any throw.
  const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start ffmpeg: " + std::string(std::strerror(rc)));
  return pid;
}

void waitForSuccess(pid_t pid, const std::vector<std::string>& line) {
  int status = 0;
  // A wait cut short by a signal is retried, so a signal arriving in the test process does not
  // count as an ffmpeg failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed for: " + describe(line));
  }
  // An ffmpeg killed by a signal has no exit status and fails just as a nonzero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed: " + describe(line));
  }
}

// Sends all bytes; false once the reader has gone (MSG_NOSIGNAL: no SIGPIPE for the tests).
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    // An interrupted send is retried. A short send advances the pointer: 1000 bytes of 4096 sent
    // leaves 3096 to go. A result of zero, or any other error, means the peer has closed.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Streams the signal as interleaved 32-bit float; stops early if ffmpeg stopped reading.
void streamSignal(int fd, const Signal& signal) {
  std::vector<float> block;
  const int64_t frames = signal.frameCount();
  for (int64_t first = 0; first < frames; first += kFramesPerWrite) {
    const int64_t last = std::min(frames, first + kFramesPerWrite);
    block.clear();
    // The layout is frame-major interleaving: in stereo, L0 R0 L1 R1 … For 10000 frames the blocks
    // are 0–4095, 4096–8191 and 8192–9999.
    for (int64_t i = first; i < last; ++i) {
      for (int c = 0; c < signal.channels; ++c) block.push_back(signal.value(c, i));
    }
    if (!sendAll(fd, reinterpret_cast<const char*>(block.data()), block.size() * sizeof(float))) {
      return;
    }
  }
}

void hashBytes(uint64_t& hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;  // FNV-1a
  }
}

void hashText(uint64_t& hash, const std::string& text) {
  // The terminating NUL is hashed too, so the arguments {"ab","c"} and {"a","bc"} give different
  // hashes.
  hashBytes(hash, text.c_str(), text.size() + 1);
}

// Names the cache entry after everything that shapes the file, including a sparse sample of the
// signal's values so that two signals of the same shape never share an entry.
std::string cacheName(const std::string& fileName, const Signal& signal,
                      const std::vector<std::string>& outputArgs,
                      const std::vector<std::string>& inputArgs) {
  // The FNV-1a 64-bit offset basis. The raw bytes of the int and double fields are hashed as they
  // lie in memory.
  uint64_t hash = 14695981039346656037ull;
  hashBytes(hash, &signal.sampleRate, sizeof signal.sampleRate);
  hashBytes(hash, &signal.channels, sizeof signal.channels);
  hashBytes(hash, &signal.seconds, sizeof signal.seconds);
  for (const std::string& arg : inputArgs) hashText(hash, arg);
  // This separator keeps an argument moved from the input list to the output list from producing
  // the same hash.
  hashText(hash, "|");
  for (const std::string& arg : outputArgs) hashText(hash, arg);
  const int64_t frames = signal.frameCount();
  // At 48000 frames the stride is 48000/257 = 186, so frames 0, 186, …, 47988 are hashed: 259
  // frames. Under 257 frames the stride is 1 and every frame is hashed.
  const int64_t stride = std::max<int64_t>(1, frames / 257);
  for (int64_t i = 0; i < frames; i += stride) {
    for (int c = 0; c < signal.channels; ++c) {
      const float value = signal.value(c, i);
      hashBytes(hash, &value, sizeof value);
    }
  }
  const std::filesystem::path name(fileName);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // The hash goes between stem and extension: "tone.wav" becomes "tone-" plus 16 hex digits plus
  // ".wav", so ffmpeg still sees the extension.
  return name.stem().string() + "-" + hex + name.extension().string();
}

std::string temporaryName(const std::string& finalName) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps processes apart and the atomic counter keeps threads and calls apart; the
  // leading dot hides the file from plain listings.
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + finalName;
}

void encodeSignal(const Signal& signal, const std::vector<std::string>& outputArgs,
                  const std::vector<std::string>& inputArgs, const std::string& outputPath) {
  std::vector<std::string> args = {"-f",  "f32le",
                                   "-ar", std::to_string(signal.sampleRate),
                                   "-ac", std::to_string(signal.channels)};
  args.insert(args.end(), inputArgs.begin(), inputArgs.end());
  // inputArgs come before -i so they describe the raw input. Everything after pipe:0 applies to
  // the output: -f f32le -ar RATE -ac N [in] -i pipe:0 [out] PATH.
  args.insert(args.end(), {"-i", "pipe:0"});
  args.insert(args.end(), outputArgs.begin(), outputArgs.end());
  args.push_back(outputPath);
  const std::vector<std::string> line = commandLine(args);

  // A socket rather than a pipe, so that a write after ffmpeg quits fails without SIGPIPE.
  int ends[2];
  // SOCK_CLOEXEC keeps both ends out of ffmpeg. The dup2 onto standard input clears close-on-exec,
  // so ffmpeg holds only its stdin; a leaked writer end would stop it from ever seeing end of
  // input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  FileDescriptor writer(ends[0]);
  FileDescriptor reader(ends[1]);
  const pid_t pid = spawnFfmpeg(line, reader.get());
  // The parent drops its reader copy so that once ffmpeg exits, the socket has no reader left and
  // a send fails instead of blocking on a full buffer.
  reader.reset();
  streamSignal(writer.get(), signal);
  // Closing the writer gives ffmpeg end of input. Without this, ffmpeg would keep waiting for more
  // data and the wait below would never return.
  writer.reset();
  waitForSuccess(pid, line);
}

std::vector<char> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the chunk with this four-letter id begins in a WAV file's bytes.
size_t chunkStart(const std::vector<char>& bytes, const std::string& id, const std::string& path) {
  // Returns the first place the four bytes appear anywhere in the file. The chunk's size field
  // follows 4 bytes later and its data 8 bytes later.
  const auto chunk = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
  if (chunk == bytes.end()) throw std::runtime_error("no '" + id + "' chunk in " + path);
  return static_cast<size_t>(chunk - bytes.begin());
}

// Writes fileName in fixtureDir() afresh each time, since the name says nothing of the source:
// the rename replaces the file whole, under any reader that has it open.
std::string writeWhole(const std::string& fileName, const std::vector<char>& bytes) {
  const std::filesystem::path dir = fixtureDir();
  const std::filesystem::path tempPath = dir / temporaryName(fileName);
  {
    std::ofstream out(tempPath, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + tempPath.string());
  }
  const std::filesystem::path finalPath = dir / fileName;
  std::filesystem::rename(tempPath, finalPath);
  return finalPath.string();
}

}  // namespace

// Rounds to the nearest frame: 0.5 s at 48000 gives 24000, and 1/3 s at 44100 gives 14700.
int64_t Signal::frameCount() const { return std::llround(seconds * sampleRate); }

std::vector<float> Signal::channelSamples(int channel) const {
  std::vector<float> samples(static_cast<size_t>(frameCount()));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = value(channel, static_cast<int64_t>(i));
  return samples;
}

std::vector<float> Signal::mix() const {
  std::vector<float> samples(static_cast<size_t>(frameCount()));
  for (size_t i = 0; i < samples.size(); ++i) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += value(c, static_cast<int64_t>(i));
    // The sum is kept in double and narrowed only once; two channels at 0.5 and -0.25 give 0.125.
    samples[i] = static_cast<float>(sum / channels);
  }
  return samples;
}

Signal rampSignal(int sampleRate, int channels, double seconds) {
  Signal signal{sampleRate, channels, seconds, nullptr};
  signal.value = [](int channel, int64_t index) {
    // Channel c is channel 0 shifted by c × 1601 samples, wrapping at 16000. Channel 1 at index 0
    // has step 1601 and value (3202 - 16000)/32768 = -12798/32768.
    const int64_t step = (index + int64_t{channel} * kRampChannelOffset) % kRampPeriod;
    // Each value is an integer divided by 32768 and so exact in 16-bit PCM; consecutive samples
    // differ by 2/32768.
    return static_cast<float>(2 * step - kRampPeriod) / 32768.0f;
  };
  return signal;
}

Signal toneSignal(int sampleRate, int channels, double seconds) {
  Signal signal{sampleRate, channels, seconds, nullptr};
  signal.value = [sampleRate](int channel, int64_t index) {
    const double t = static_cast<double>(index) / sampleRate;
    // Channel 0 sums 220 Hz and 1250 Hz, channel 1 sums 330 Hz and 1420 Hz. The peak is at most
    // 0.4 + 0.25 = 0.65.
    const double low = 220.0 + 110.0 * channel;
    const double high = 1250.0 + 170.0 * channel;
    return static_cast<float>(0.4 * std::sin(2 * kPi * low * t) +
                              0.25 * std::sin(2 * kPi * high * t));
  };
  return signal;
}

std::string fixtureDir() {
  const std::string dir = VELTRANE_FIXTURE_DIR;
  // Runs on every call and does nothing when the folder already exists, so callers need no set-up
  // order.
  std::filesystem::create_directories(dir);
  return dir;
}

std::string makeMedia(const std::string& fileName, const Signal& signal,
                      const std::vector<std::string>& outputArgs,
                      const std::vector<std::string>& inputArgs) {
  const std::string name = cacheName(fileName, signal, outputArgs, inputArgs);
  const std::filesystem::path dir = fixtureDir();
  const std::filesystem::path finalPath = dir / name;
  // When two processes both miss here, both encode. Each rename replaces the final file whole with
  // the same content.
  if (std::filesystem::exists(finalPath)) return finalPath.string();

  // Another process may be making the same file: each writes its own temporary, and the
  // rename makes one complete file appear at once.
  const std::filesystem::path tempPath = dir / temporaryName(name);
  try {
    encodeSignal(signal, outputArgs, inputArgs, tempPath.string());
    std::filesystem::rename(tempPath, finalPath);
  } catch (...) {
    // The error_code overload keeps a failed removal from throwing inside the handler, so the
    // original exception is the one that propagates.
    std::error_code ignored;
    std::filesystem::remove(tempPath, ignored);
    throw;
  }
  return finalPath.string();
}

std::string patchWavFormat(const std::string& sourcePath, const std::string& fileName,
                           const std::vector<WavField>& fields) {
  std::vector<char> bytes = readWav(sourcePath);
  // Skips the chunk id and its 4-byte size to reach the format data; field offsets count from
  // there.
  const size_t data = chunkStart(bytes, "fmt ", sourcePath) + 8;
  for (const WavField& field : fields) {
    for (int i = 0; i < field.size; ++i) {
      // Writes little-endian: 0x12345678 with size 4 becomes bytes 78 56 34 12, and with size 2
      // only 78 56. at() throws std::out_of_range past the end, before anything is written to
      // disk.
      bytes.at(data + field.offset + i) = static_cast<char>((field.value >> (8 * i)) & 0xff);
    }
  }
  return writeWhole(fileName, bytes);
}

std::string patchWavDataSize(const std::string& sourcePath, const std::string& fileName,
                             uint32_t claimedBytes) {
  std::vector<char> bytes = readWav(sourcePath);
  // The 4-byte size field sits right after the "data" id.
  const size_t size = chunkStart(bytes, "data", sourcePath) + 4;
  for (size_t i = 0; i < 4; ++i) {
    bytes.at(size + i) = static_cast<char>((claimedBytes >> (8 * i)) & 0xff);
  }
  return writeWhole(fileName, bytes);
}

void runFfmpeg(const std::vector<std::string>& args) {
  const std::vector<std::string> line = commandLine(args);
  // -1 gives ffmpeg /dev/null as standard input, since this command reads no pipe.
  waitForSuccess(spawnFfmpeg(line, -1), line);
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) {
    throw std::invalid_argument("correlation needs two non-empty stretches of equal length");
  }
  // Example: a = {1,2,3} and b = {2,4,6} give means 2 and 4, cross = 4, varA = 2, varB = 8, so the
  // result is 4/√16 = 1.
  const double n = static_cast<double>(a.size());
  double meanA = 0.0, meanB = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    meanA += a[i];
    meanB += b[i];
  }
  meanA /= n;
  meanB /= n;
  double cross = 0.0, varA = 0.0, varB = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double da = a[i] - meanA, db = b[i] - meanB;
    cross += da * db;
    varA += da * da;
    varB += db * db;
  }
  // A constant stretch has no variance; 0 is returned instead of dividing by zero.
  if (varA == 0.0 || varB == 0.0) return 0.0;
  return cross / std::sqrt(varA * varB);
}

}  // namespace veltrane::media
