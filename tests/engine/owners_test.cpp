// The result record's move, as the pool moves the engine's results, and the owners of FFmpeg
// contexts, each on a real context with its release function counted.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <type_traits>

#include "engine/engine.h"
#include "engine/ffmpeg_owners.h"
#include "tests/engine/engine_media.h"

namespace veltrane {
namespace {

using testing::rampWav;

// Moving a result ------------------------------------------------------------------------------

DecodeResult resultOf(bool ok, std::string message, int32_t rate, std::vector<float> samples) {
  // Builds a result field by field so that a row can hold any flag, message, rate and samples; the
  // message and samples are moved in, so the caller's buffers become the result's.
  DecodeResult result;
  result.ok = ok;
  result.message = std::move(message);
  result.sampleRate = rate;
  result.samples = std::move(samples);
  return result;
}

// What the pool moves into a job: the engine's results, and a result made without values after
// an exception.
struct MoveCase {
  const char* name;
  // Makes a fresh result on every call, so the move test and the row check below each work on
  // their own.
  std::function<DecodeResult()> source;
};

// Lets googletest print a row by its name in failure output instead of dumping its bytes.
void PrintTo(const MoveCase& row, std::ostream* out) { *out << row.name; }

class DecodeResultMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(DecodeResultMove, TheTargetTakesOverTheBufferAndTextAndTheSourceKeepsItsFlagAndRate) {
  // The target starts with its own text, rate and three samples, so the move has to replace every
  // field rather than fill empty ones.
  DecodeResult target = resultOf(true, "earlier text", 8000, {9.0f, 9.0f, 9.0f});
  DecodeResult source = GetParam().source();
  // A copy taken before the move gives the values that the target's fields must equal afterwards.
  const DecodeResult copy = source;
  // The source's buffer address and capacity, kept to show that the target ends up with the same
  // allocation, not an equal copy.
  const float* buffer = source.samples.data();
  const size_t capacity = source.samples.capacity();

  target = std::move(source);

  EXPECT_EQ(target.ok, copy.ok);
  EXPECT_EQ(target.message, copy.message);
  EXPECT_EQ(target.sampleRate, copy.sampleRate);
  EXPECT_EQ(target.samples, copy.samples);
  EXPECT_EQ(target.samples.data(), buffer);  // handed over, not copied
  EXPECT_EQ(target.samples.capacity(), capacity);
  // The standard leaves a moved-from string and vector valid but unspecified; these checks require
  // the record's move to empty both, while the bool and the int32, which a move only copies, keep
  // their values.
  EXPECT_TRUE(source.message.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.samples.empty());
  EXPECT_EQ(source.samples.capacity(), 0u);
  EXPECT_EQ(source.ok, copy.ok);
  EXPECT_EQ(source.sampleRate, copy.sampleRate);
}

// Row one asks channel 1 for 0.25 s from 0.5 s; row two asks for 10 s into the 3 s ramp at 8000
// Hz; row three asks for channel 7 of a three-channel stream; row four is a default-made result.
const MoveCase kMoveCases[] = {
    {"Window", [] { return decodeMono(rampWav(), 0, 1, 0.5, 0.25, 0); }},
    {"FailureAfterTheRateIsKnown", [] { return decodeMono(rampWav(), 0, 0, 10.0, 1.0, 8000); }},
    {"FailureBeforeTheRateIsKnown", [] { return decodeMono(rampWav(), 0, 7, 0.0, 1.0, 0); }},
    {"MadeWithoutValues", [] { return DecodeResult(); }},
};

// The generator names each instance after its row, giving for example
// Results/DecodeResultMove.TheTarget…/Window.
INSTANTIATE_TEST_SUITE_P(Results, DecodeResultMove, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rows above must hold what their names say, or the move is tested on less than it claims.
TEST(DecodeResultMoveCases, HoldSamplesAFailureWithARateAFailureWithoutAndNothing) {
  const DecodeResult window = kMoveCases[0].source();
  // 0.25 s at 48000 Hz is 12000 samples.
  EXPECT_TRUE(window.ok && window.samples.size() == 12000u && window.sampleRate == 48000);
  // Nothing lies 10 s into a 3 s file, but the requested 8000 Hz is already on the result when
  // decoding fails.
  const DecodeResult late = kMoveCases[1].source();
  EXPECT_EQ(late.message, "no samples decoded in the requested window");
  EXPECT_EQ(late.sampleRate, 8000);
  // The channel check fails before any rate is set, so the rate stays 0.
  const DecodeResult badChannel = kMoveCases[2].source();
  EXPECT_EQ(badChannel.message, "channel 7 does not exist (stream has 3)");
  EXPECT_EQ(badChannel.sampleRate, 0);
  const DecodeResult empty = kMoveCases[3].source();
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.message.empty());
  EXPECT_EQ(empty.sampleRate, 0);
  EXPECT_TRUE(empty.samples.empty());
}

// The owners ------------------------------------------------------------------------------------

static_assert(!std::is_copy_constructible_v<Demuxer> && !std::is_copy_assignable_v<Demuxer>);
// Compile-time rules: a Demuxer cannot be copied, so two owners never hold one context, and a
// Decoder moves without throwing.
static_assert(std::is_nothrow_move_constructible_v<Decoder> &&
              std::is_nothrow_move_assignable_v<Decoder>);

// Counts calls through countedRelease; it is global and shared by every test, so each test zeroes
// it before counting.
int gReleases = 0;

// Counts one release, then hands the same pointer-to-pointer to the engine's own freer, so freeing
// behaves exactly as it does in the engine.
template <typename Context, void (*Release)(Context**)>
void countedRelease(Context** ctx) {
  ++gReleases;
  Release(ctx);
}

// The engine's owner with its own release function counted: the same template, the same freer.
template <typename Owner>
struct Counted;
// Takes an engine owner type apart into its context type and freer, and rebuilds it around the
// counting wrapper.
template <typename Context, void (*Release)(Context**)>
struct Counted<ContextOwner<Context, Release>> {
  using Owner = ContextOwner<Context, countedRelease<Context, Release>>;
  // Frees the context by hand through the owner's slot with the uncounted freer; the FFmpeg freers
  // null the pointer they are given, which the owner then sees.
  static void releaseUncounted(Owner& owner) { Release(owner.address()); }
};

// How each owner's context comes to exist in the engine.
struct OpenedInput : Counted<Demuxer> {
  static void open(Owner& owner) {
    // A failing ASSERT here returns only from this helper, not from the calling test.
    ASSERT_GE(avformat_open_input(owner.address(), rampWav().c_str(), nullptr, nullptr), 0);
  }
};
struct AllocatedDecoder : Counted<Decoder> {
  static void open(Owner& owner) {
    // Allocates a context for 16-bit little-endian PCM and hands it to the owner.
    owner.reset(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE)));
    ASSERT_NE(owner.get(), nullptr);
  }
};
struct AllocatedResampler : Counted<Resampler> {
  static void open(Owner& owner) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // With a null slot, swr_alloc_set_opts2 allocates a new context into it; the converter is
    // never initialised, since only its release matters here.
    ASSERT_GE(swr_alloc_set_opts2(owner.address(), &mono, AV_SAMPLE_FMT_FLT, 48000, &mono,
                                  AV_SAMPLE_FMT_S16, 44100, 0, nullptr),
              0);
    ASSERT_NE(owner.get(), nullptr);
  }
};

template <typename Kind>
class ContextOwnerOf : public ::testing::Test {
 protected:
  using Owner = typename Kind::Owner;
  // Zeroes the shared counter before every typed test.
  void SetUp() override { gReleases = 0; }
};

using OwnerKinds = ::testing::Types<OpenedInput, AllocatedDecoder, AllocatedResampler>;
TYPED_TEST_SUITE(ContextOwnerOf, OwnerKinds);

TYPED_TEST(ContextOwnerOf, ReleasesNothingWhenNeverOpened) {
  { typename TestFixture::Owner owner; }
  EXPECT_EQ(gReleases, 0);
}

TYPED_TEST(ContextOwnerOf, ReleasesItsContextOnceAtTheEndOfItsScope) {
  {
    typename TestFixture::Owner owner;
    TypeParam::open(owner);
  }
  EXPECT_EQ(gReleases, 1);  // and LeakSanitizer sees the context freed
}

TYPED_TEST(ContextOwnerOf, ReleasesOnAnEscapingException) {
  // The throw leaves the try block, so the owner's destructor runs during unwinding and must
  // release the context then.
  try {
    typename TestFixture::Owner owner;
    TypeParam::open(owner);
    throw std::runtime_error("escape");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(gReleases, 1);
}

TYPED_TEST(ContextOwnerOf, AContextFreedThroughItsPointerIsNotFreedAgain) {
  {
    typename TestFixture::Owner owner;
    TypeParam::open(owner);
    // The slot is now null, so the destructor has nothing to free and the count stays 0; a second
    // free would count 1.
    TypeParam::releaseUncounted(owner);
    EXPECT_EQ(owner.get(), nullptr);
  }
  EXPECT_EQ(gReleases, 0);
}

TYPED_TEST(ContextOwnerOf, AMovedFromOwnerReleasesNothingAndItsTargetReleasesOnce) {
  typename TestFixture::Owner target;
  {
    // The source lives in an optional so that it can be destroyed mid-scope, showing that a
    // moved-from owner releases nothing.
    std::optional<typename TestFixture::Owner> source(std::in_place);
    TypeParam::open(*source);
    auto* context = source->get();
    typename TestFixture::Owner middle(std::move(*source));
    EXPECT_EQ(source->get(), nullptr);
    source.reset();
    EXPECT_EQ(gReleases, 0);
    // The target holds nothing yet, so this assignment releases nothing.
    target = std::move(middle);
    EXPECT_EQ(target.get(), context);
  }
  // middle was moved from, so its destruction at the end of the scope releases nothing either.
  EXPECT_EQ(gReleases, 0);
  // Releasing the one remaining context by hand makes the count 1.
  target.reset();
  EXPECT_EQ(gReleases, 1);
}

TYPED_TEST(ContextOwnerOf, MoveAssignmentReleasesTheTargetsOwnContextFirst) {
  {
    typename TestFixture::Owner target;
    TypeParam::open(target);
    typename TestFixture::Owner source;
    TypeParam::open(source);
    auto* context = source.get();
    // The target's own context is freed at once (count 1); the source's context, now the target's,
    // is freed at the end of the scope (count 2).
    target = std::move(source);
    EXPECT_EQ(gReleases, 1);
    EXPECT_EQ(target.get(), context);
  }
  EXPECT_EQ(gReleases, 2);
}

TEST(DemuxerOwner, AFailedOpenLeavesNothingToRelease) {
  gReleases = 0;
  {
    Counted<Demuxer>::Owner input;
    // A failed avformat_open_input frees what it allocated and leaves the pointer null, so the
    // owner has nothing left to release.
    EXPECT_LT(avformat_open_input(input.address(), "/nonexistent/veltrane.wav", nullptr, nullptr),
              0);
    EXPECT_EQ(input.get(), nullptr);
  }
  EXPECT_EQ(gReleases, 0);
}

}  // namespace
}  // namespace veltrane
