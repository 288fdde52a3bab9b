// The web-stream decoders of the video-management-system families as a host reaches them: the
// factory and its exported functions, the URL-and-JSON entry and its options, the first key frame,
// the GET_PARAMETER retries of each family, and the time rules at edges the streams do not reach.
#include "Common/Logger.h"
#include "RuvarEduzid/GenetecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/MilestoneWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/SeeTecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/WebStreamDecoderFactory.h"
#include "RuvarEduzid/WebStreamDetail.h"
#include "vms/VmsServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

using namespace RuvarTest;
using namespace Halvora::RuvarEduzid;
using Halvora::Common::ScopedLogCapture;
using Clock = std::chrono::steady_clock;

namespace {
std::unique_ptr<GenericWebStreamFfmpegDecoder> Make(const std::string& name) {
    return std::unique_ptr<GenericWebStreamFfmpegDecoder>(WebStreamDecoderFactory::GetDecoder(name));
}
}  // namespace

TEST(WebStreamFactory, NamesTheFamiliesAndRefusesOthersAlsoThroughTheExportedFunctions) {
    EXPECT_EQ(WebStreamDecoderFactory::List(),
              (std::vector<std::string>{"Generic", "Milestone", "SeeTec", "Dvtel", "Genetec", "Iss", "VmsAgent"}));
    for (std::string name : {"ISS", "Generic ", ""})
        EXPECT_EQ(ThrowText([&] { Make(name); }), "Unknown decoder requested! Cannot find " + name);
    EXPECT_EQ(WebStreamDecoderFactory::GetDecoder(static_cast<VMSDecoder::DecoderId>(7)), nullptr);
    VideoFileInfo missing(L"/nonexistent/stream.mp4");
    EXPECT_EQ(ThrowText([&] { WebStreamDecoderFactory::CreateDecoder(missing, nullptr, "Dvtell"); }),
              "Unknown decoder requested! Cannot find Dvtell");
    for (const auto& name : WebStreamDecoderFactory::List())
        EXPECT_EQ(ThrowText([&] { WebStreamDecoderFactory::CreateDecoder(missing, nullptr, name); }),
                  "Decoder Initialization error");

    void* library = dlopen(RUVAR_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Decoder = GenericWebStreamFfmpegDecoder;
    auto create = reinterpret_cast<Decoder* (*)(const wchar_t*)>(dlsym(library, "WebStreamFfmpegDecoder_Create"));
    auto destroy = reinterpret_cast<void (*)(Decoder*)>(dlsym(library, "GenericWebStreamFfmpegDecoder_Destroy"));
    ASSERT_TRUE(create && destroy);
    for (const wchar_t* name : {L"Generic", L"Milestone", L"SeeTec", L"Dvtel", L"Genetec", L"Iss", L"VmsAgent"}) {
        GenericWebStreamFfmpegDecoder* decoder = create(name);
        ASSERT_NE(decoder, nullptr);
        destroy(decoder);
    }
    destroy(nullptr);
    try {  // the factory's exception passes out of the exported function
        create(L"iss");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown decoder requested! Cannot find iss");
    }
    dlclose(library);
}

TEST(WebStreamEntry, TheUrlEntryMasksCredentialsAndReadsItsOptions) {
    VmsServer server(R"({"frames": 120, "pace_ms": 15, "ts0": 1000})");
    ASSERT_GT(server.Port(), 0);
    ScopedLogCapture capture(0);
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json = L"{\"RtspConnectionTimeout\": \"5000\", \"RtspGetFrameTimeoutParameter\": \"3000\"}";
    ASSERT_TRUE(decoder.Initialize(server.Url("operator:Secr3t@"), 0, json));  // GPU 0: none here, software
    const auto pictures = FrameMd5(VmsFixture());
    EXPECT_EQ(DecodeAll(decoder, 4).digests, std::vector<std::string>(pictures.begin(), pictures.begin() + 5));
    for (const auto& m : capture.Sink().Messages()) EXPECT_EQ(m.find("Secr3t"), std::string::npos) << m;
    EXPECT_TRUE(capture.Sink().Contains("WebStreamFfmpegDecoder::Initialize rtsp://***:***@127.0.0.1:", 2));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:3000", 2));
    GenericWebStreamFfmpegDecoder none;
    std::wstring empty;
    EXPECT_FALSE(none.Initialize(L"rtsp://127.0.0.1:1/none", -1, empty));
}

// The options a host passes as JSON: the decoder kind for a GPU, the time-outs; bad text is logged
// and left out, text that is no JSON object counts as none.
TEST(WebStreamEntry, OptionsBecomeDecoderParameters) {
    struct Row {
        int gpu;
        std::wstring json;
        int decoderType;  // 0: no hardware parameter
        std::vector<int> timeouts;
        const char* error;
    } rows[] = {
        {-1, L"{\"HwDecoder\": \"Cuda\"}", 0, {}, ""},
        {3, L"", 2, {}, ""},
        {3, L"{\"HwDecoder\": \"Cuda\"}", 1, {}, ""},
        {3, L"{\"HwDecoder\": \"cuda\"}", 2, {}, ""},
        {3, L"not json at all", 2, {}, ""},
        {0, L"{\"RtspGetFrameTimeoutParameter\": \"700\", \"RtspConnectionTimeout\": \"-2147483648\"}", 2, {-2147483647 - 1, 700}, ""},
        {-1, L"{\"RtspConnectionTimeout\": \"2147483648\"}", 0, {}, "RtspConnectionTimeout: bad parameter"},
        {-1, L"{\"RtspGetFrameTimeoutParameter\": \"5s\"}", 0, {}, "RtspGetFrameTimeoutParameter: bad parameter"},
        {-1, L"{\"RtspConnectionTimeout\": {\"ms\": 5}}", 0, {}, "RtspConnectionTimeout: bad parameter"},
    };
    for (const Row& row : rows) {
        ScopedLogCapture capture(0);
        const auto list = WebStreamDetail::BuildParameters(row.gpu, row.json);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(static_cast<ImageFormatsParameter&>(*list[0]).formats,
                  std::vector<DecodedImageFormat>{row.gpu == -1 ? Yuv420P : Cuda});
        size_t at = 1;
        if (row.decoderType) {
            ASSERT_EQ(list.at(at)->kind, 1);
            EXPECT_EQ(static_cast<CuvidDecoderParameter&>(*list[at]).decoderType, row.decoderType);
            EXPECT_EQ(static_cast<CuvidDecoderParameter&>(*list[at++]).gpuId, row.gpu);
        }
        std::vector<int> timeouts;
        for (; at < list.size(); ++at)
            timeouts.push_back(list[at]->kind == 3 ? static_cast<RtspConnectionTimeoutParameter&>(*list[at]).timeoutMs
                                                   : static_cast<RtspGetFrameTimeoutParameter&>(*list[at]).timeoutMs);
        EXPECT_EQ(timeouts, row.timeouts);
        if (*row.error) { EXPECT_TRUE(capture.Sink().Contains(row.error, 4)); }
    }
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
    // Iss applies its own time-outs over the caller's.
    ScopedLogCapture capture(2);
    std::vector<std::shared_ptr<DecoderParameter>> parameters{std::make_shared<RtspConnectionTimeoutParameter>(60000)};
    EXPECT_FALSE(Make("Iss")->Initialize(VideoFileInfo(L"/nonexistent/iss.mp4"), &parameters));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. ConnectionTimeoutMs:15000", 2));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:2000", 2));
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

// Where the streams do not go: NTP fractions, RTP times before the report and across the wrap, no
// sender report yet.
TEST(WebStreamTimes, RulesAtTheirEdges) {
    const uint64_t ntp1970 = 2208988800ULL << 32;
    const uint64_t fileTime1970 = 116444736000000000ULL;
    EXPECT_EQ(WebStreamDetail::NtpToFileTime(ntp1970 | 0x80000000ULL), fileTime1970 + 5000000);
    EXPECT_EQ(WebStreamDetail::NtpToFileTime(ntp1970 | 214ULL), fileTime1970);      // 0.498 ticks
    EXPECT_EQ(WebStreamDetail::NtpToFileTime(ntp1970 | 215ULL), fileTime1970 + 1);  // 0.5006 ticks
    const uint64_t report = WebStreamDetail::NtpToFileTime(3818000000ULL << 32);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(89704, 4294967000U, 3818000000ULL << 32), report + 10000000);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(4294967000U, 704, 3818000000ULL << 32), report - 111111);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(1600000000000ULL, 4294967000U, 704),
              (1600000000011ULL + 11644473600000ULL) * 10000);
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(AV_NOPTS_VALUE, 90000, AVRational{1, 90000}), fileTime1970 + 10000000);
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(1609459200000001LL, -9, AVRational{1, 90000}),
              132539328000000010ULL - 1000);
    uint32_t last = 42;
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("xxSeeTecTimestamp: 11\r\nLastRTPTimestamp: 22abc", last), 11u);
    EXPECT_EQ(last, 22u);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: 1\nLastRTPTimestamp: 2\n", last), ~0ULL);
}
