// probeFile on real media, and the protocol whitelist that probeFile and decodeMono share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/engine.h"
#include "tests/engine/engine_media.h"

namespace veltrane::testing {
namespace {

// Checks every field of one stream description; the index counts audio streams only.
void expectStream(const StreamInfo& info, int32_t index, int32_t channels, int32_t rate,
                  int32_t bits, const std::string& format, const std::string& codec) {
  EXPECT_EQ(info.index, index);
  EXPECT_EQ(info.channels, channels);
  EXPECT_EQ(info.sampleRate, rate);
  EXPECT_EQ(info.bits, bits);
  EXPECT_EQ(info.sampleFmt, format);
  EXPECT_EQ(info.codec, codec);
}

TEST(Probe, DescribesA16BitWav) {
  // The shared ramp: 3 s of three channels at 48000 Hz in 16-bit PCM.
  const ProbeResult result = probeFile(rampWav());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.message.empty());
  EXPECT_DOUBLE_EQ(result.durationSec, 3.0);
  ASSERT_EQ(result.streams.size(), 1u);
  expectStream(result.streams[0], 0, 3, 48000, 16, "s16", "pcm_s16le");
}

TEST(Probe, GivesTheDurationOfAShortFile) {
  // 2.5 s of mono at 8000 Hz in 16-bit PCM, whose duration must come out exactly 2.5.
  const std::string path =
      makeMedia("mono-2.5s.wav", rampSignal(8000, 1, 2.5), {"-c:a", "pcm_s16le"});
  const ProbeResult result = probeFile(path);
  ASSERT_TRUE(result.ok);
  EXPECT_DOUBLE_EQ(result.durationSec, 2.5);
  expectStream(result.streams.at(0), 0, 1, 8000, 16, "s16", "pcm_s16le");
}

TEST(Probe, TakesFloatSizeFromTheFormatAndRawSizeFromTheStream) {
  // For float PCM the 32 bits come from the sample format.
  const ProbeResult floats = probeFile(makeMedia("ramp-f32.wav", pcmRamp(), {"-c:a", "pcm_f32le"}));
  ASSERT_TRUE(floats.ok);
  expectStream(floats.streams.at(0), 0, 3, 48000, 32, "flt", "pcm_f32le");

  const ProbeResult flac24 =
      probeFile(makeMedia("ramp-24.flac", pcmRamp(), {"-c:a", "flac", "-sample_fmt", "s32"}));
  ASSERT_TRUE(flac24.ok);
  expectStream(flac24.streams.at(0), 0, 3, 48000, 24, "s32", "flac");
}

TEST(Probe, CountsOnlyAudioStreamsAfterAVideoStream) {
  // The video stream is passed over, and the two audio streams are numbered 0 and 1.
  const ProbeResult result = probeFile(videoThenTwoAudioMov());
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.streams.size(), 2u);
  expectStream(result.streams[0], 0, 1, 48000, 16, "s16", "pcm_s16le");
  expectStream(result.streams[1], 1, 1, 48000, 16, "s16", "pcm_s16le");
}

TEST(Probe, AFileWithoutAudioIsOkWithNoStreams) {
  // A file without audio is no failure: it is ok, with no streams and a duration near 1 s.
  const ProbeResult result = probeFile(videoOnlyMkv());
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.message.empty());
  EXPECT_TRUE(result.streams.empty());
  EXPECT_NEAR(result.durationSec, 1.0, 0.01);
}

TEST(Probe, AStreamReportingNoChannelsCountsAsOne) {
  // The patched header claims zero channels, which probeFile reports as 1.
  const ProbeResult result = probeFile(patchedRampWav("channels-0.wav", {{2, 2, 0}}));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.streams.at(0).channels, 1);
}

TEST(Probe, AnUnknownCodecHasNoName) {
  // A codec that FFmpeg does not know gives an empty name, and the probe still succeeds.
  const ProbeResult result = probeFile(patchedRampWav("tag-unknown.wav", {{0, 2, 0x7777}}));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.streams.at(0).codec, "");
}

TEST(Probe, AMissingOrEmptyPathCannotBeOpened) {
  // An empty path fails the same way as a missing file, with the same message and zeroed fields.
  for (const std::string& path : {fixtureDir() + "/does-not-exist.wav", std::string()}) {
    const ProbeResult result = probeFile(path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "could not open file");
    EXPECT_EQ(result.durationSec, 0.0);
    EXPECT_TRUE(result.streams.empty());
  }
}

// A TCP listener on an ephemeral port of 127.0.0.1; closes itself.
class Listener {
 public:
  // Non-blocking, so that accept in wasContacted returns at once instead of waiting for a client.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname then reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // sin_port is in network byte order, so it is converted to host order.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  bool wasContacted() const {
    // With no connection queued, the non-blocking accept fails at once, so false means that no
    // client connected before this call; a queued client is accepted and closed.
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_;
  int port_ = 0;
};

class NetworkPath : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworkPath, IsNeverOpened) {
  // Each URL points at the local listener; both entry points must refuse it without connecting, so
  // the listener's queue stays empty.
  Listener listener;
  const std::string url =
      std::string(GetParam()) + "127.0.0.1:" + std::to_string(listener.port()) + "/a.wav";

  const ProbeResult probed = probeFile(url);
  EXPECT_FALSE(probed.ok);
  EXPECT_EQ(probed.message, "could not open file");
  const DecodeResult decoded = decodeMono(url, 0, 0, 0.0, 1.0, 0);
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.message, "open failed");
  EXPECT_FALSE(listener.wasContacted());
}

INSTANTIATE_TEST_SUITE_P(Protocols, NetworkPath,
                         ::testing::Values("http://", "tcp://", "concat:http://"));

}  // namespace
}  // namespace veltrane::testing
