// Opens a media input for the engine: a regular local file, opened once and read through that
// descriptor, in one of the containers the module reads. Anything else (another protocol, a
// descriptor, a FIFO or device, a kernel file, a path cut by a NUL, a playlist or script naming
// other inputs) fails like a file that cannot be opened.
#pragma once

#include <memory>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace veltrane {

// An open descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Frees an I/O context with the buffer it holds at the end, which FFmpeg may have replaced.
struct IoContextRelease {
  void operator()(AVIOContext* io) const;
};
using IoContext = std::unique_ptr<AVIOContext, IoContextRelease>;

// The file an input reads and the I/O context that reads it. avformat_close_input leaves an I/O
// context it was given alone: declared before the input's Demuxer, this is released after it.
struct InputFile {
  FileDescriptor descriptor;
  IoContext io;  // reads descriptor, which it points at: neither moves
};

// Opens the file that path names into file, then *input on it with avformat_open_input, the
// protocol whitelist "file" (for what a demuxer opens on its own) and the demuxer whitelist;
// returns avformat_open_input's status, or a negative code when the path is refused before.
int openInput(InputFile& file, AVFormatContext** input, const std::string& path);

}  // namespace veltrane
