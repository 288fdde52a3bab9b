// The web-stream decoders of the video-management-system families as a host reaches them: the
// factory and its exported functions, the URL-and-JSON entry, the first key frame and the
// GET_PARAMETER retries of each family.
#include "Common/Logger.h"
#include "RuvarEduzid/WebStreamDecoderFactory.h"
#include "vms/VmsStreams.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

using namespace RuvarTest;
using RuvarTest::Vms::Make;
using namespace Halvora::RuvarEduzid;
using Halvora::Common::ScopedLogCapture;
using Clock = std::chrono::steady_clock;

TEST(WebStreamFactory, NamesTheFamiliesAndRefusesOthersAlsoThroughTheExportedFunctions) {
    EXPECT_EQ(WebStreamDecoderFactory::List(),
              (std::vector<std::string>{"Generic", "Milestone", "SeeTec", "Dvtel", "Genetec", "Iss", "VmsAgent", "Camera"}));
    EXPECT_EQ(WebStreamDecoderFactory::GetDecoder(static_cast<VMSDecoder::DecoderId>(8)), nullptr);

    using Decoder = GenericWebStreamFfmpegDecoder;
    auto create = Exported<Decoder* (*)(const wchar_t*)>("WebStreamFfmpegDecoder_Create");
    auto destroy = Exported<void (*)(Decoder*)>("GenericWebStreamFfmpegDecoder_Destroy");
    ASSERT_TRUE(create && destroy);
    GenericWebStreamFfmpegDecoder* decoder = create(L"Camera");
    ASSERT_NE(decoder, nullptr);
    destroy(decoder);
    destroy(nullptr);
    try {  // the factory's exception passes out of the exported function
        create(L"iss");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown decoder requested! Cannot find iss");
    }
}

TEST(WebStreamEntry, TheUrlEntryMasksCredentialsAndReadsItsOptions) {
    VmsServer server(R"({"frames": 120, "pace_ms": 15, "ts0": 1000})");
    ASSERT_GT(server.Port(), 0);
    ScopedLogCapture capture(0);
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json = L"{\"RtspConnectionTimeout\": \"5000\", \"RtspGetFrameTimeoutParameter\": \"3000\", \"DecoderThreads\": 2}";
    ASSERT_TRUE(decoder.Initialize(server.Url("operator:Secr3t@"), 0, json));  // GPU 0: none here, software
    const auto pictures = FrameMd5(VmsFixture());
    EXPECT_EQ(DecodeAll(decoder, 4).digests, std::vector<std::string>(pictures.begin(), pictures.begin() + 5));
    for (const auto& m : capture.Sink().Messages()) EXPECT_EQ(m.find("Secr3t"), std::string::npos) << m;
    EXPECT_TRUE(capture.Sink().Contains("WebStreamFfmpegDecoder::Initialize rtsp://***:***@127.0.0.1:", 2));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:3000", 2));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. DecoderThreads:2", 2));
    GenericWebStreamFfmpegDecoder none;
    std::wstring empty;
    EXPECT_FALSE(none.Initialize(L"rtsp://127.0.0.1:1/none", -1, empty));
}

// The key frame that proves the stream is its first picture and nothing after it is skipped, B-frames
// and frame threads notwithstanding; a stream without key frames does not open.
TEST(WebStreamEntry, TheFirstKeyFrameIsTheFirstPicture) {
    const std::vector<std::string> reference = FrameMd5(H264Mp4B(), "-fps_mode passthrough");
    std::wstring json;
    GenericWebStreamFfmpegDecoder decoder, keys;
    ASSERT_TRUE(decoder.Initialize(W(H264Mp4B()), -1, json));
    EXPECT_EQ(DecodeAll(decoder).digests, reference);
    ASSERT_TRUE(keys.Initialize(W(H264Mp4B()), -1, json));
    EXPECT_EQ(PlanesMd5(*keys.GetNextKeyFrame()), reference[0]);
    const std::string dir = TempDir("no_key_frame");
    ASSERT_EQ(RunCommand("ffmpeg -v error -nostdin -i " + Quote(VmsFixture()) + " -c copy -bsf:v noise=drop=key " +
                         Quote(dir + "/p_only.mp4")),
              0);
    GenericWebStreamFfmpegDecoder none;
    EXPECT_FALSE(none.Initialize(W(dir + "/p_only.mp4"), -1, json));
}

// A system that does not answer GET_PARAMETER: SeeTec retries ten times with 500 ms pauses, each
// exchange with its own time-out, and stops at Interrupt; Milestone and VmsAgent give up at once.
TEST(WebStreamRetry, EachFamilyAsksAsOftenAsItsRuleSays) {
    struct Row {
        const char* family;
        const char* getParameter;
        bool interrupt;
        const char* failure;  // "" none
        int requests;         // GET_PARAMETER requests the server saw (-1: fewer than 11)
        double minSeconds;    // the pauses between them
    } rows[] = {
        {"SeeTec", R"({"silent_first": 3, "body": "SeeTecTimestamp: 1600000000000\r\nLastRTPTimestamp: 90000\r\n"})", false, "", 4, 1.5},
        {"SeeTec", R"({"silent": true})", false, "Cannot get rtsp range start parameter from SeeTec", 11, 5.0},
        {"SeeTec", R"({"silent": true})", true, "Cannot get rtsp range start parameter from SeeTec", -1, 0},
        {"Milestone", R"({"silent": true})", false, "Cannot get rtsp range start parameter from Milestone", 1, 0},
        {"VmsAgent", R"({"silent": true})", false, "Cannot get rtsp range start parameter from VmsAgent", 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.family) + " " + row.getParameter);
        VmsServer server(std::string(R"({"frames": 1500, "pace_ms": 15, "ts0": 90000, "lifetime": 55, "get_parameter": )") +
                         row.getParameter + "}");
        ASSERT_GT(server.Port(), 0);
        auto decoder = Make(row.family);
        // A short frame time-out: the watchdog ends each unanswered exchange within about two seconds.
        std::wstring json = L"{\"RtspGetFrameTimeoutParameter\": \"250\"}";
        std::thread interrupter([&] {
            if (row.interrupt && server.WaitFor("get_parameter", 2)) decoder->Interrupt();
        });
        const auto start = Clock::now();
        std::string failure = ThrowText([&] {
            if (decoder->Initialize(server.Url(), -1, json)) {
                auto frame = decoder->GetNextFrame();
                // Dated from the reply: 1600000000000 ms at RTP time 90000, 40 ms per frame.
                const long long base = (1600000000000LL + 11644473600000LL) * 10000LL;
                EXPECT_EQ((frame->GetFileTimeUtc() - base) % 400000, 0);
                EXPECT_GE(frame->GetFileTimeUtc(), base);
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        interrupter.join();
        EXPECT_EQ(failure, *row.failure ? row.failure : "(no exception)");
        const int requests = server.Session()["get_parameter"].asInt();
        if (row.requests > 0) { EXPECT_EQ(requests, row.requests); }
        else EXPECT_LT(requests, 11);
        EXPECT_GE(seconds, row.minSeconds);
    }
}
