// Owners of the FFmpeg contexts that one engine call opens: each holds one pointer, releases it
// through FFmpeg's pointer-to-pointer freer on every way out (an escaping exception included),
// and does nothing while the pointer is null. Packets and frames likewise.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <utility>

namespace veltrane {
namespace {

template <typename Context, void (*Release)(Context**)>
class ContextOwner {
 public:
  ContextOwner() = default;
  ~ContextOwner() { reset(); }

  ContextOwner(const ContextOwner&) = delete;
  ContextOwner& operator=(const ContextOwner&) = delete;
  ContextOwner(ContextOwner&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  ContextOwner& operator=(ContextOwner&& other) noexcept {
    if (this != &other) {
      reset();
      ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
  }

  Context* get() const { return ctx_; }
  Context* operator->() const { return ctx_; }
  // For FFmpeg's functions that create the context in place (avformat_open_input,
  // swr_alloc_set_opts2) and its freers, which null the pointer after releasing it.
  Context** address() { return &ctx_; }
  void reset(Context* ctx = nullptr) {
    if (ctx_ != nullptr) Release(&ctx_);
    ctx_ = ctx;
  }

 private:
  Context* ctx_ = nullptr;
};

using Demuxer = ContextOwner<AVFormatContext, avformat_close_input>;
using Decoder = ContextOwner<AVCodecContext, avcodec_free_context>;
using Resampler = ContextOwner<SwrContext, swr_free>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

}  // namespace
}  // namespace veltrane
