// FFMpegDecoder on files: opening, frame-exact decoding against FFmpeg's framemd5, frame times,
// seeking, the end of input, failures and the hardware fall-back on a machine without a GPU.
#include "Common/Exception.h"
#include "Common/Logger.h"
#include "DecoderTestHelpers.h"
#include "RuvarEduzid/DecodedAvFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace DecoderTest;
using Halvora::Common::DateTime;
using Halvora::Common::ScopedLogCapture;
using Halvora::RuvarEduzid::DecoderUtils;

namespace {

constexpr long long kFrameTicks = 400000;  // 25 frames per second

std::unique_ptr<FFMpegDecoder> Open(const std::string& path, const std::vector<std::shared_ptr<DecoderParameter>>* p = nullptr,
                                    DateTime start = DateTime()) {
    auto decoder = std::make_unique<FFMpegDecoder>();
    VideoFileInfo info = InfoFor(path);
    info.startTime = start;
    EXPECT_TRUE(decoder->Initialize(info, p)) << path;
    return decoder;
}

// A decoder whose protected parts the tests reach.
class OpenDecoderForTest : public FFMpegDecoder {
public:
    using FFMpegDecoder::OnDecoderOpen;
    using FFMpegDecoder::OnFrameReceived;
    using FFMpegDecoder::OpenDecoder;
};

struct FrameExactCase {
    const char* name;
    std::string (*fixture)();
    const char* cliArgs;  // framemd5 output layout
};

// The first video pts of a file, as ffprobe reads it, in 100-ns ticks.
long long FirstVideoPtsTicks(const std::string& path) {
    std::string out;
    RuvarTest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=start_pts,time_base -of "
                          "default=nw=1:nk=1 " + RuvarTest::Quote(path), &out);
    long long pts = 0, num = 0, den = 1;
    char slash = 0;
    std::istringstream in(out);
    in >> num >> slash >> den >> pts;
    return pts * num * 10000000 / den;
}

double PsnrOfPlanes(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double mse = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        mse += d * d;
    }
    mse /= a.size();
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// ---- frame-exact decoding ---------------------------------------------------------------

class FrameExact : public ::testing::TestWithParam<FrameExactCase> {};

TEST_P(FrameExact, CountsAndPlanesEqualFFmpegs) {
    const auto& c = GetParam();
    std::string path = c.fixture();
    auto reference = RuvarTest::FrameMd5(path, std::string("-fps_mode passthrough ") + c.cliArgs);
    ASSERT_GT(reference.size(), 10u);
    auto decoder = Open(path);
    auto decoded = DecodeAll(*decoder);
    EXPECT_EQ(decoded.endState, EndOfArchive);
    ASSERT_EQ(decoded.digests.size(), reference.size()) << c.name;
    for (size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(decoded.digests[i], reference[i]) << c.name << " frame " << i;
    // End of archive repeats.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decoder->GetNextFrame()->GetDecoderState(), EndOfArchive);
    // Four decoding threads (several frames in flight): the same pictures with the same times.
    std::vector<std::shared_ptr<DecoderParameter>> threads{std::make_shared<DecoderThreadsParameter>(4)};
    auto threaded = DecodeAll(*Open(path, &threads));
    EXPECT_EQ(threaded.digests, decoded.digests) << c.name;
    EXPECT_EQ(threaded.times, decoded.times) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FrameExact,
    ::testing::Values(FrameExactCase{"H264Mp4NoB", &H264Mp4NoB, ""}, FrameExactCase{"H264Mp4B", &H264Mp4B, ""},
                      FrameExactCase{"HevcMkv", &HevcMkv, ""}, FrameExactCase{"Vp9Webm", &Vp9Webm, ""},
                      FrameExactCase{"TsVideoSecond", &TsVideoSecond, ""},
                      FrameExactCase{"MjpegFullRange", &MjpegFullRange, ""},
                      FrameExactCase{"Mpeg4OddSize", &Mpeg4OddSize, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// 4:2:2 is converted to 4:2:0 by the frame (swscale's default scaler for an equal size, which is
// bilinear): equal to FFmpeg's conversion with the same scaler, or at least 45 dB PSNR.
TEST(FFMpegDecoderFile, H264Yuv422IsConvertedTo420) {
    std::string path = H264Yuv422();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough -pix_fmt yuv420p -sws_flags bilinear");
    auto decoder = Open(path);
    std::vector<std::shared_ptr<IDecodedFrame>> frames;
    for (;;) {
        auto f = decoder->GetNextFrame();
        if (f->GetDecoderState() != Ok) break;
        EXPECT_EQ(f->Format(), Yuv420P);
        frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), reference.size());
    size_t equal = 0;
    for (size_t i = 0; i < frames.size(); ++i) equal += PlanesMd5(*frames[i]) == reference[i];
    if (equal == frames.size()) return;
    // Not bit-equal: compare the first frame against FFmpeg's bilinear conversion by PSNR.
    std::string dir = RuvarTest::TempDir("yuv422");
    ASSERT_EQ(RuvarTest::RunCommand("ffmpeg -v error -i " + RuvarTest::Quote(path) +
                                    " -frames:v 1 -pix_fmt yuv420p -sws_flags bilinear -f rawvideo " + dir + "/f0.yuv"),
              0);
    std::string ref = RuvarTest::ReadFile(dir + "/f0.yuv");
    const auto& f = *frames[0];
    std::string ours;
    for (int y = 0; y < f.Height(); ++y) ours.append(reinterpret_cast<const char*>(f.GetY() + y * f.StrideY()), f.Width());
    for (const unsigned char* p : {f.GetU(), f.GetV()})
        for (int y = 0; y < f.Height() / 2; ++y) ours.append(reinterpret_cast<const char*>(p + y * f.StrideUV()), f.Width() / 2);
    EXPECT_GE(PsnrOfPlanes(ours, ref), 45.0);
}

// ---- frame times ----------------------------------------------------------------------

TEST(FFMpegDecoderTimes, StartTimeDatesFramesFromTheFirstFrame) {
    const DateTime start(133000000000000000LL);
    auto decoder = Open(H264Mp4B(), nullptr, start);
    auto decoded = DecodeAll(*decoder);
    ASSERT_EQ(decoded.times.size(), 50u);
    for (size_t i = 0; i < decoded.times.size(); ++i)
        EXPECT_EQ(decoded.times[i], start.GetFileTime() + static_cast<long long>(i) * kFrameTicks) << i;
}

TEST(FFMpegDecoderTimes, StreamStartTimeIsSubtractedWhenAStartTimeIsGiven) {
    const DateTime start(133000000000000000LL);
    auto decoder = Open(TsVideoSecond(), nullptr, start);
    auto decoded = DecodeAll(*decoder);
    ASSERT_EQ(decoded.times.size(), 50u);
    EXPECT_EQ(decoded.times[0], start.GetFileTime());
    EXPECT_EQ(decoded.times[49], start.GetFileTime() + 49 * kFrameTicks);
}

TEST(FFMpegDecoderTimes, WithoutStartTimeTheStreamClockIsReadAsUtcSince1970) {
    auto decoder = Open(TsVideoSecond());
    auto decoded = DecodeAll(*decoder);
    ASSERT_EQ(decoded.times.size(), 50u);
    EXPECT_EQ(decoded.times[0], DateTime::UnixEpochTicks + FirstVideoPtsTicks(TsVideoSecond()));
    EXPECT_EQ(decoded.times[1] - decoded.times[0], kFrameTicks);
}

TEST(FFMpegDecoderTimes, PositiveUtcOffsetAddsWholeMinutesNegativeAddsNothing) {
    auto plus = Params({std::make_shared<UtcOffsetParameter>(2.5f)});
    auto decoder = Open(H264Mp4NoB(), &plus);
    auto frame = decoder->GetNextFrame();
    EXPECT_EQ(frame->GetFileTimeUtc(), DateTime::UnixEpochTicks + 150LL * 60 * 10000000);

    auto minus = Params({std::make_shared<UtcOffsetParameter>(-3.0f)});
    auto other = Open(H264Mp4NoB(), &minus);
    EXPECT_EQ(other->GetNextFrame()->GetFileTimeUtc(), DateTime::UnixEpochTicks);
}

TEST(FFMpegDecoderTimes, FrameHookSuppliesTheTime) {
    OpenDecoderForTest decoder;
    int opened = 0;
    AVFormatContext* seen = nullptr;
    decoder.OnDecoderOpen([&](AVFormatContext* c) {
        ++opened;
        seen = c;
        return 0;
    });
    decoder.OnFrameReceived([](AVFrame* f) { return static_cast<unsigned long long>(1000 + f->best_effort_timestamp); });
    ASSERT_TRUE(decoder.Initialize(InfoFor(H264Mp4NoB()), nullptr));
    auto first = decoder.GetNextFrame();
    auto second = decoder.GetNextFrame();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(seen, decoder.getFormatCtx());
    EXPECT_EQ(first->GetFileTimeUtc(), 1000);
    EXPECT_GT(second->GetFileTimeUtc(), 1000);
}

TEST(FFMpegDecoderTimes, OpenHookThatPrimesTheInputLosesNoFrame) {
    OpenDecoderForTest decoder;
    int calls = 0;
    decoder.OnDecoderOpen([&calls](AVFormatContext*) { return ++calls; });
    ASSERT_TRUE(decoder.Initialize(InfoFor(H264Mp4NoB()), nullptr));
    auto decoded = DecodeAll(decoder);
    // A hook that says it primed the input does not cost the packet that opened the decoder: every
    // picture of the file comes, the first key frame's too.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(decoded.digests, RuvarTest::FrameMd5(H264Mp4NoB()));
    EXPECT_EQ(decoded.endState, EndOfArchive);
}

// ---- seeking ----------------------------------------------------------------------------

TEST(FFMpegDecoderSeek, GetFrameAtLandsOnTheFrameOfThatTime) {
    const DateTime start(133000000000000000LL);
    std::string path = H264Mp4B();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto decoder = Open(path, nullptr, start);
    // The start time itself continues where decoding stands (no seek): on a fresh decoder, the
    // first frame.
    auto first = decoder->GetFrameAt(start.GetFileTime());
    EXPECT_EQ(PlanesMd5(*first), reference[0]);
    for (int index : {23, 5, 40, 1}) {
        auto frame = decoder->GetFrameAt(start.GetFileTime() + index * kFrameTicks);
        ASSERT_EQ(frame->GetDecoderState(), Ok) << index;
        EXPECT_EQ(frame->GetFileTimeUtc(), start.GetFileTime() + index * kFrameTicks);
        EXPECT_EQ(PlanesMd5(*frame), reference[index]) << index;
        // Decoding goes on from there.
        auto next = decoder->GetNextFrame();
        if (index < 49) {
            EXPECT_EQ(PlanesMd5(*next), reference[index + 1]);
        }
    }
}

// A Matroska file (key frames indexed) whose clock starts at 3 s.
std::string OffsetMkv() {
    return RuvarTest::MakeFixture("dec_offset.mkv", "-i " + RuvarTest::Quote(H264Mp4B()) + " -c copy -output_ts_offset 3");
}

TEST(FFMpegDecoderSeek, GetFrameAtWithoutStartTimeUsesTheStreamClock) {
    std::string path = OffsetMkv();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto decoder = Open(path);
    const long long first = DateTime::UnixEpochTicks + FirstVideoPtsTicks(path);
    for (int index : {30, 7}) {
        auto frame = decoder->GetFrameAt(first + index * kFrameTicks);
        ASSERT_EQ(frame->GetDecoderState(), Ok);
        EXPECT_EQ(frame->GetFileTimeUtc(), first + index * kFrameTicks);
        EXPECT_EQ(PlanesMd5(*frame), reference[index]);
    }
}

TEST(FFMpegDecoderSeek, GetFrameAtWithStartTimeCountsFromTheStreamStart) {
    const DateTime start(133000000000000000LL);
    std::string path = OffsetMkv();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto decoder = Open(path, nullptr, start);
    auto frame = decoder->GetFrameAt(start.GetFileTime() + 17 * kFrameTicks);
    ASSERT_EQ(frame->GetDecoderState(), Ok);
    EXPECT_EQ(frame->GetFileTimeUtc(), start.GetFileTime() + 17 * kFrameTicks);
    EXPECT_EQ(PlanesMd5(*frame), reference[17]);
}

TEST(FFMpegDecoderSeek, GetFrameCountsFromOne) {
    std::string path = H264Mp4NoB();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto decoder = Open(path);
    EXPECT_EQ(PlanesMd5(*decoder->GetFrame(21)), reference[20]);
    EXPECT_EQ(PlanesMd5(*decoder->GetFrame(1)), reference[0]);
    EXPECT_EQ(PlanesMd5(*decoder->GetFrame(0)), reference[0]);
    EXPECT_EQ(PlanesMd5(*decoder->GetFrame(50)), reference[49]);
    // After the end, seeking back works again.
    DecodeAll(*decoder);
    EXPECT_EQ(PlanesMd5(*decoder->GetFrame(11)), reference[10]);
}

TEST(FFMpegDecoderSeek, GetFrameOnAStreamWithoutFrameCountUsesTheFrameRate) {
    std::string path = HevcMkv();  // Matroska reports no frame count
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto decoder = Open(path);
    auto frame = decoder->GetFrame(13);
    ASSERT_EQ(frame->GetDecoderState(), Ok);
    EXPECT_EQ(PlanesMd5(*frame), reference[12]);
}

// ---- end of input and failures --------------------------------------------------------

TEST(FFMpegDecoderEnd, EndOfFileBeforeAnyVideoPacketIsAnError) {
    // An MP4 whose header is complete but whose media data is cut off.
    std::string full = RuvarTest::MakeFixture("dec_faststart.mp4", kTestSrc + "-t 1 -c:v libx264 -preset ultrafast "
                                                                              "-movflags +faststart -pix_fmt yuv420p");
    std::string bytes = RuvarTest::ReadFile(full);
    size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::string cut = RuvarTest::TempDir("cutmp4") + "/cut.mp4";
    RuvarTest::WriteFile(cut, bytes.substr(0, mdat + 4));
    auto decoder = Open(cut);
    EXPECT_EQ(decoder->GetNextFrame()->GetDecoderState(), Error);
}

TEST(FFMpegDecoderEnd, DecoderThatCannotOpenThrowsOutOfGetNextFrame) {
    // A Matroska video track of a codec FFmpeg does not know.
    std::string mkv = RuvarTest::MakeFixture("dec_h264.mkv", "-i " + RuvarTest::Quote(H264Mp4NoB()) + " -c copy");
    std::string bytes = RuvarTest::ReadFile(mkv);
    size_t id = bytes.find("V_MPEG4/ISO/AVC");
    ASSERT_NE(id, std::string::npos);
    bytes.replace(id, 7, "V_QQQQQ");
    std::string bad = RuvarTest::TempDir("unknowncodec") + "/unknown.mkv";
    RuvarTest::WriteFile(bad, bytes);
    auto decoder = Open(bad);
    ScopedLogCapture capture(3);
    EXPECT_THROW(decoder->GetNextFrame(), Halvora::Common::CodeErrorException);
    EXPECT_TRUE(capture.Sink().Contains("Throw: Can't find decoder. File: " + bad + ", hwAccel: 0", 4));
}

TEST(FFMpegDecoderEnd, TooManyForeignPacketsWarnAndDecodingGoesOn) {
    // 72000 one-sample audio packets before the first video packet.
    std::string audio = RuvarTest::MakeFixture("dec_audio_9s.mkv",
                                               "-f lavfi -i anullsrc=r=8000:cl=mono:nb_samples=1 -t 9 -c:a pcm_s16le");
    std::string video = RuvarTest::MakeFixture("dec_tiny_mjpeg.mkv",
                                               "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 -c:v mjpeg");
    std::string shifted = RuvarTest::MakeFixture("dec_late_video.mkv", "-i " + RuvarTest::Quote(audio) +
                                                                           " -itsoffset 9 -i " + RuvarTest::Quote(video) +
                                                                           " -map 0:a -map 1:v -c copy");
    auto decoder = Open(shifted);
    ScopedLogCapture capture(3);
    auto frame = decoder->GetNextFrame();
    EXPECT_EQ(frame->GetDecoderState(), Ok);
    EXPECT_TRUE(capture.Sink().Contains("Too many decoding warnings, count = 65537", 3));
}

TEST(FFMpegDecoderEnd, GetNextFrameWithoutInputIsAnError) {
    FFMpegDecoder decoder;
    ScopedLogCapture capture(4);
    EXPECT_EQ(decoder.GetNextFrame()->GetDecoderState(), Error);
    EXPECT_TRUE(capture.Sink().Contains("GetNextFrame !m_pFormatCtx", 4));
}

// ---- opening ----------------------------------------------------------------------------

TEST(FFMpegDecoderOpen, MissingFileFailsWithTheFFmpegText) {
    FFMpegDecoder decoder;
    ScopedLogCapture capture(4);
    EXPECT_FALSE(decoder.Initialize(InfoFor("/nonexistent/x.mp4"), nullptr));
    EXPECT_TRUE(capture.Sink().Contains(
        "FFMpegDecoder::Initialize error: Can't open image file: /nonexistent/x.mp4 Err: No such file or directory", 4));
}

TEST(FFMpegDecoderOpen, NetworkAddressesAreLoggedWithoutPassword) {
    FFMpegDecoder decoder;
    ScopedLogCapture capture(0);
    auto params = Params({std::make_shared<RtspConnectionTimeoutParameter>(2000)});
    EXPECT_FALSE(decoder.Initialize(InfoFor("rtsp://user:secret@127.0.0.1:1/stream"), &params));
    EXPECT_TRUE(capture.Sink().Contains("Can't open image file: rtsp://user:", 4));
    for (const auto& m : capture.Sink().Messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST(FFMpegDecoderOpen, HardwareTypeNeedsCudaFirstInTheFormatList) {
    {
        FFMpegDecoder decoder;
        ScopedLogCapture capture(0);
        auto params = Params({std::make_shared<CuvidDecoderParameter>(1, 0),
                              std::make_shared<ImageFormatsParameter>(std::vector<DecodedImageFormat>{Yuv420P, Cuda})});
        EXPECT_FALSE(decoder.Initialize(InfoFor(H264Mp4NoB()), &params));
        EXPECT_TRUE(capture.Sink().Contains("Invalid parameter combination: AllowHwDecode = true && requestedFormat == 7", 4));
        EXPECT_TRUE(capture.Sink().Contains("Format priority list not implemented", 3));
        EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. HW decoding, GpuID:0, Decoder Surfaces: -1, HwDecoder: 1", 2));
    }
    FFMpegDecoder decoder;
    auto params = Params({std::make_shared<ImageFormatsParameter>(std::vector<DecodedImageFormat>{Cuda, Yuv420P}),
                          std::make_shared<CuvidDecoderParameter>(1, 0)});
    EXPECT_TRUE(decoder.Initialize(InfoFor(H264Mp4NoB()), &params));
}

// Without an NVIDIA GPU every hardware kind fails to open and software decodes every frame.
class HardwareFallback : public ::testing::TestWithParam<int> {};

TEST_P(HardwareFallback, SoftwareDecodesEveryFrame) {
    std::string path = H264Mp4B();
    auto reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    auto params = Params({std::make_shared<ImageFormatsParameter>(std::vector<DecodedImageFormat>{Cuda}),
                          std::make_shared<CuvidDecoderParameter>(GetParam(), 0)});
    ScopedLogCapture capture(2);
    auto decoder = Open(path, &params);
    auto decoded = DecodeAll(*decoder);
    ASSERT_EQ(decoded.digests, reference);
    size_t cuvidFailures = 0;
    for (const auto& m : capture.Sink().Messages(3)) cuvidFailures += m.rfind("Can't open codec : 27 err = ", 0) == 0;
    // CUVID is tried (and fails) for types 2, 3 and any other value; type 1 goes to the CUDA
    // device, which falls back to plain software inside its own attempt.
    EXPECT_EQ(cuvidFailures, GetParam() == 1 ? 0u : 1u);
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::OpenDecoder opened h264", 2));
}

INSTANTIATE_TEST_SUITE_P(Types, HardwareFallback, ::testing::Values(1, 2, 3, 7));

TEST(FFMpegDecoderOpen, OpeningTwiceThrows) {
    OpenDecoderForTest decoder;
    ASSERT_TRUE(decoder.Initialize(InfoFor(H264Mp4NoB()), nullptr));
    decoder.OpenDecoder(DecoderTypes::Software, false);
    EXPECT_THROW(decoder.OpenDecoder(DecoderTypes::Software, false), Halvora::Common::CodeErrorException);
}

TEST(FFMpegDecoderOpen, IdentityAndName) {
    FFMpegDecoder decoder;
    EXPECT_EQ(decoder.GetId(), DecoderUtils::HalvoraFFmpegDecoderId);
    EXPECT_EQ(decoder.GetName(), L" Halvora FFmpeg Decoder");
}

TEST(FFMpegDecoderOpen, ParametersOverrideTheSettings) {
    ScopedLogCapture capture(0);
    FFMpegDecoder decoder;
    auto params = Params({std::make_shared<RtspConnectionTimeoutParameter>(1234),
                          std::make_shared<RtspGetFrameTimeoutParameter>(567), std::make_shared<UtcOffsetParameter>(1.5f)});
    ASSERT_TRUE(decoder.Initialize(InfoFor(H264Mp4NoB()), &params));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. ConnectionTimeoutMs:1234", 2));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:567", 2));
    EXPECT_TRUE(capture.Sink().Contains("Using UTC offset 1.5", 0));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameter: 4", 2));
}

// ---- DecoderUtils -----------------------------------------------------------------------

TEST(DecoderUtilsTest, GetVideoFileInfoDescribesTheSource) {
    auto result = DecoderUtils::GetVideoFileInfo(Halvora::Common::StringUtility::StringToWstring(H264Mp4NoB()));
    EXPECT_EQ(result.status, 1);
    ASSERT_EQ(result.infos.size(), 1u);
    const auto& info = *result.infos[0];
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_FLOAT_EQ(info.fps, 25.0f);
    EXPECT_EQ(info.codecId, 27);
    EXPECT_EQ(info.duration, boost::posix_time::seconds(2));
    EXPECT_EQ(info.decoderId, DecoderUtils::HalvoraFFmpegDecoderId);
    EXPECT_TRUE(info.startTime.IsEmpty());
}

TEST(DecoderUtilsTest, GetVideoFileInfoOfAStreamWithoutDurationUsesTheContainers) {
    auto result = DecoderUtils::GetVideoFileInfo(Halvora::Common::StringUtility::StringToWstring(HevcMkv()));
    ASSERT_EQ(result.infos.size(), 1u);
    EXPECT_EQ(result.infos[0]->duration.total_milliseconds(), 1000);
    EXPECT_EQ(result.infos[0]->codecId, 173);
}

TEST(DecoderUtilsTest, GetVideoFileInfoThrowsForMissingFiles) {
    EXPECT_THROW(DecoderUtils::GetVideoFileInfo(L"/nonexistent.mp4"), Halvora::Common::CodeErrorException);
}

TEST(DecoderUtilsTest, CreateDecoderChecksTheIdAndInitializes) {
    VideoFileInfo other = InfoFor(H264Mp4NoB());
    other.decoderId = boost::uuids::uuid{};
    ScopedLogCapture capture(4);
    EXPECT_THROW(DecoderUtils::CreateDecoder(other, nullptr), Halvora::Common::CodeErrorException);
    EXPECT_TRUE(capture.Sink().Contains("Throw: DecoderId not recognized", 4));
    EXPECT_THROW(DecoderUtils::CreateDecoder(InfoFor("/nonexistent.mp4"), nullptr), Halvora::Common::CodeErrorException);
    EXPECT_TRUE(capture.Sink().Contains("Throw: Decoder Initialization error", 4));

    std::unique_ptr<IFrameDecoder> decoder(DecoderUtils::CreateDecoder(InfoFor(H264Mp4NoB()), nullptr));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(DecodeAll(*decoder).digests.size(), 50u);
}
