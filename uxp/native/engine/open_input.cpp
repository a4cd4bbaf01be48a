// Input opening, shared by the probe and the decoder: the path is opened once, its descriptor is
// checked, and FFmpeg reads that descriptor, so that what was checked is what is read.
#include "engine/open_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace veltrane {
namespace {

// The module's demuxers by this FFmpeg's names. FFmpeg takes a demuxer whose name lists several
// (mov's, matroska's) when any one of them is listed; every other format is refused once probed.
constexpr const char* kDemuxerWhitelist =
    "aac,ac3,aiff,asf,caf,dts,eac3,flac,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpegts,mxf,ogg,"
    "w64,wav";

// The file protocol's buffer, so that FFmpeg reads the file in the pieces it always has.
constexpr int kIoBufferSize = 32768;

// FFmpeg hands a path to the protocol its scheme names; only the file protocol's are opened.
bool namesFileProtocol(const std::string& path) {
  const char* protocol = avio_find_protocol_name(path.c_str());
  return protocol != nullptr && std::strcmp(protocol, "file") == 0;
}

// The file protocol opens the path with one leading "file:" removed.
std::string fileProtocolPath(const std::string& path) {
  const std::string prefix = "file:";
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// Opening a device can act on it (a watchdog starts counting), so a name that says it is no
// regular file is not opened; the descriptor's own check refuses one switched in since.
bool namesRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// The kernel's pseudo-filesystems (/proc, /sys and those mounted under it) hold no media, and
// reading some of their files waits for the kernel or takes what it reads away (its log).
bool onKernelFilesystem([[maybe_unused]] int fd) {
#if defined(__linux__)
  struct statfs filesystem {};
  if (::fstatfs(fd, &filesystem) != 0) return true;
  switch (filesystem.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
      return true;
  }
#endif
  return false;
}

// Without waiting: a FIFO or device switched in after the name was checked opens at once, and
// its descriptor is refused.
bool openRegularFile(FileDescriptor& descriptor, const std::string& path) {
  if (path.find('\0') != std::string::npos || !namesFileProtocol(path)) return false;
  const std::string filePath = fileProtocolPath(path);
  if (!namesRegularFile(filePath)) return false;
  descriptor.reset(::open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return descriptor.get() >= 0 && isRegularFile(descriptor.get()) &&
         !onKernelFilesystem(descriptor.get());
}

int descriptorOf(void* opaque) { return static_cast<const FileDescriptor*>(opaque)->get(); }

// FFmpeg takes EAGAIN as "try again" and would spin on a file whose read would block, so such a
// read fails as an I/O error.
int readDescriptor(void* opaque, uint8_t* buffer, int size) {
  ssize_t count = 0;
  do {
    count = ::read(descriptorOf(opaque), buffer, static_cast<size_t>(size));
  } while (count < 0 && errno == EINTR);
  if (count > 0) return static_cast<int>(count);
  if (count == 0) return AVERROR_EOF;
  return errno == EAGAIN || errno == EWOULDBLOCK ? AVERROR(EIO) : AVERROR(errno);
}

int64_t seekDescriptor(void* opaque, int64_t offset, int whence) {
  const int fd = descriptorOf(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence);
  return position >= 0 ? static_cast<int64_t>(position) : AVERROR(errno);
}

bool attachIoContext(InputFile& file) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return false;
  file.io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &file.descriptor, readDescriptor,
                                   nullptr, seekDescriptor));
  if (file.io == nullptr) av_free(buffer);
  return file.io != nullptr;
}

// A new input that reads through the file's I/O context. The flag is the one
// avformat_open_input sets for a preset context: closing the input leaves the context to file.
int allocateInputOn(AVFormatContext** input, InputFile& file) {
  *input = avformat_alloc_context();
  if (*input == nullptr) return AVERROR(ENOMEM);
  (*input)->pb = file.io.get();
  (*input)->flags |= AVFMT_FLAG_CUSTOM_IO;
  return 0;
}

}  // namespace

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void IoContextRelease::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}

int openInput(InputFile& file, AVFormatContext** input, const std::string& path) {
  if (!openRegularFile(file.descriptor, path) || !attachIoContext(file)) return AVERROR(ENOENT);
  AVDictionary* options = nullptr;
  int status = av_dict_set(&options, "protocol_whitelist", "file", 0);
  if (status >= 0) status = av_dict_set(&options, "format_whitelist", kDemuxerWhitelist, 0);
  if (status >= 0) status = allocateInputOn(input, file);
  // A failed open frees the input it was given and nulls *input.
  if (status >= 0) status = avformat_open_input(input, path.c_str(), nullptr, &options);
  // Nothing between the first set and this free can throw; FFmpeg leaves unused entries behind.
  av_dict_free(&options);
  return status;
}

}  // namespace veltrane
