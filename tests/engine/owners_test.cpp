// The result record's move and the owners of FFmpeg contexts.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/ffmpeg_owners.h"

namespace veltrane {
namespace {

int gReleases = 0;
void countRelease(int** ctx) {
  ++gReleases;
  delete *ctx;
  *ctx = nullptr;
}
using CountingOwner = ContextOwner<int, countRelease>;

DecodeResult resultOf(bool ok, std::string message, int32_t rate, std::vector<float> samples) {
  DecodeResult result;
  result.ok = ok;
  result.message = std::move(message);
  result.sampleRate = rate;
  result.samples = std::move(samples);
  return result;
}

TEST(DecodeResultMove, TakesOverTheSourceBufferAndText) {
  DecodeResult target = resultOf(false, "old", 8000, {9.0f, 9.0f});
  DecodeResult source = resultOf(true, "taken", 44100, {1.0f, 2.0f, 3.0f});
  const float* buffer = source.samples.data();

  target = std::move(source);

  EXPECT_TRUE(target.ok);
  EXPECT_EQ(target.message, "taken");
  EXPECT_EQ(target.sampleRate, 44100);
  EXPECT_EQ(target.samples, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(target.samples.data(), buffer);
  EXPECT_TRUE(source.message.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.samples.empty());
  EXPECT_EQ(source.samples.capacity(), 0u);
  EXPECT_TRUE(source.ok);
  EXPECT_EQ(source.sampleRate, 44100);
}

TEST(DecodeResultMove, AnEmptyResultClearsTheTarget) {
  DecodeResult target = resultOf(true, "kept?", 48000, {0.5f});
  target = DecodeResult();
  EXPECT_FALSE(target.ok);
  EXPECT_TRUE(target.message.empty());
  EXPECT_EQ(target.sampleRate, 0);
  EXPECT_TRUE(target.samples.empty());
}

TEST(ContextOwner, ReleasesNothingWhenNeverOpened) {
  gReleases = 0;
  { CountingOwner owner; }
  EXPECT_EQ(gReleases, 0);
}

TEST(ContextOwner, ReleasesOnceAndNotAgainAfterAnExplicitRelease) {
  gReleases = 0;
  {
    CountingOwner owner;
    owner.reset(new int(7));
    countRelease(owner.address());
    EXPECT_EQ(owner.get(), nullptr);
  }
  EXPECT_EQ(gReleases, 1);
}

TEST(ContextOwner, MoveHandsOverTheContextWhichIsReleasedOnce) {
  gReleases = 0;
  {
    CountingOwner first;
    first.reset(new int(1));
    int* context = first.get();
    CountingOwner second(std::move(first));
    EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.get(), context);

    CountingOwner third;
    third.reset(new int(3));
    third = std::move(second);  // releases third's own context
    EXPECT_EQ(gReleases, 1);
    EXPECT_EQ(third.get(), context);
  }
  EXPECT_EQ(gReleases, 2);
}

TEST(ContextOwner, ReleasesOnAnEscapingException) {
  gReleases = 0;
  try {
    CountingOwner owner;
    owner.reset(new int(1));
    throw std::runtime_error("escape");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(gReleases, 1);
}

TEST(FfmpegOwners, NeverOpenedOwnersAreSafeToDestroy) {
  Demuxer input;
  Decoder decoder;
  Resampler resampler;
  EXPECT_EQ(input.get(), nullptr);
  EXPECT_EQ(decoder.get(), nullptr);
  EXPECT_EQ(resampler.get(), nullptr);
}

TEST(FfmpegOwners, AFailedOpenLeavesTheDemuxerEmpty) {
  Demuxer input;
  EXPECT_LT(avformat_open_input(input.address(), "/nonexistent/veltrane.wav", nullptr, nullptr), 0);
  EXPECT_EQ(input.get(), nullptr);
}

TEST(FfmpegOwners, AContextFreedThroughTheOwnersPointerIsNotFreedAgain) {
  Decoder decoder;
  decoder.reset(avcodec_alloc_context3(nullptr));
  ASSERT_NE(decoder.get(), nullptr);
  avcodec_free_context(decoder.address());
  EXPECT_EQ(decoder.get(), nullptr);  // the destructor now has nothing to do (ASan checks)
}

TEST(FfmpegOwners, MovedResamplerIsFreedByItsNewOwnerOnly) {
  Resampler first;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  ASSERT_GE(swr_alloc_set_opts2(first.address(), &mono, AV_SAMPLE_FMT_FLT, 48000, &mono,
                                AV_SAMPLE_FMT_S16, 44100, 0, nullptr),
            0);
  Resampler second(std::move(first));
  EXPECT_EQ(first.get(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_NE(second.get(), nullptr);
}

}  // namespace
}  // namespace veltrane
