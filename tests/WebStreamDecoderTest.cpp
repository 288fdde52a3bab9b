// The web-stream decoder factory, its exported functions, and the URL-and-JSON entry of the
// generic web-stream decoder against the stand-in RTSP server.
#include "Common/Exception.h"
#include "Common/Logger.h"
#include "RuvarEduzid/CameraWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/DvtelWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/GenericWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/GenetecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/IssWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/MilestoneWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/SeeTecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/VmsAgentWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/WebStreamDecoderFactory.h"
#include "DecoderTestHelpers.h"
#include "support/TestSupport.h"
#include "vms/VmsServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <memory>
#include <typeinfo>

using namespace Halvora::RuvarEduzid;
using namespace Halvora::Video::Native;
using Halvora::Common::CodeErrorException;
using Halvora::Common::ScopedLogCapture;

namespace {

template <typename T>
bool CreatesClass(const std::string& name) {
    std::unique_ptr<GenericWebStreamFfmpegDecoder> decoder(WebStreamDecoderFactory::GetDecoder(name));
    if (!decoder) return false;
    const GenericWebStreamFfmpegDecoder& object = *decoder;
    return typeid(object) == typeid(T);
}

std::string ThrowText(const std::function<void()>& call) {
    try {
        call();
    } catch (const CodeErrorException& e) {
        return e.Message();
    }
    return "(no exception)";
}

const char* kStreamConfig = R"({"frames": 120, "pace_ms": 15, "ts0": 1000})";

}  // namespace

// ---- factory ----------------------------------------------------------------------------------------

TEST(WebStreamDecoderFactory, ListsTheFamiliesInIdOrder) {
    EXPECT_EQ(WebStreamDecoderFactory::List(), (std::vector<std::string>{"Generic", "Milestone", "SeeTec", "Dvtel",
                                                                         "Genetec", "Iss", "VmsAgent", "Camera"}));
}

TEST(WebStreamDecoderFactory, EveryListedNameCreatesItsClass) {
    EXPECT_TRUE(CreatesClass<GenericWebStreamFfmpegDecoder>("Generic"));
    EXPECT_TRUE(CreatesClass<MilestoneWebStreamFfmpegDecoder>("Milestone"));
    EXPECT_TRUE(CreatesClass<SeeTecWebStreamFfmpegDecoder>("SeeTec"));
    EXPECT_TRUE(CreatesClass<DvtelWebStreamFfmpegDecoder>("Dvtel"));
    EXPECT_TRUE(CreatesClass<GenetecWebStreamFfmpegDecoder>("Genetec"));
    EXPECT_TRUE(CreatesClass<IssWebStreamFfmpegDecoder>("Iss"));
    EXPECT_TRUE(CreatesClass<VmsAgentWebStreamFfmpegDecoder>("VmsAgent"));
    EXPECT_TRUE(CreatesClass<CameraWebStreamFfmpegDecoder>("Camera"));
    for (const auto& name : WebStreamDecoderFactory::List()) {
        std::unique_ptr<GenericWebStreamFfmpegDecoder> decoder(WebStreamDecoderFactory::GetDecoder(name));
        EXPECT_NE(decoder, nullptr) << name;
    }
}

TEST(WebStreamDecoderFactory, IdsOutsideTheTableGiveNull) {
    EXPECT_EQ(WebStreamDecoderFactory::GetDecoder(static_cast<VMSDecoder::DecoderId>(8)), nullptr);
    EXPECT_EQ(WebStreamDecoderFactory::GetDecoder(static_cast<VMSDecoder::DecoderId>(-1)), nullptr);
    std::unique_ptr<GenericWebStreamFfmpegDecoder> iss(WebStreamDecoderFactory::GetDecoder(VMSDecoder::Iss));
    ASSERT_TRUE(iss);
    const GenericWebStreamFfmpegDecoder& object = *iss;
    EXPECT_TRUE(typeid(object) == typeid(IssWebStreamFfmpegDecoder));
}

TEST(WebStreamDecoderFactory, UnknownNamesThrowWithTheName) {
    for (std::string name : {"ISS", "iss", "Generic ", "", "Milestone\n", "Genetéc"}) {
        ScopedLogCapture capture(0);
        EXPECT_EQ(ThrowText([&] { WebStreamDecoderFactory::GetDecoder(name); }),
                  "Unknown decoder requested! Cannot find " + name);
        EXPECT_TRUE(capture.Sink().Contains("Throw: Unknown decoder requested! Cannot find " + name, 4));
    }
}

TEST(WebStreamDecoderFactory, CreateDecoderChecksTheNameThenInitializes) {
    VideoFileInfo info(L"/nonexistent/stream.mp4");
    EXPECT_EQ(ThrowText([&] { WebStreamDecoderFactory::CreateDecoder(info, nullptr, "Dvtell"); }),
              "Unknown decoder requested! Cannot find Dvtell");
    for (const auto& name : WebStreamDecoderFactory::List())
        EXPECT_EQ(ThrowText([&] { WebStreamDecoderFactory::CreateDecoder(info, nullptr, name); }),
                  "Decoder Initialization error")
            << name;
}

TEST(WebStreamDecoderFactory, CreateDecoderReturnsAnInitializedDecoder) {
    RuvarTest::VmsServer server(kStreamConfig);
    ASSERT_GT(server.Port(), 0);
    VideoFileInfo info(server.Url());
    std::unique_ptr<IFrameDecoder> decoder(WebStreamDecoderFactory::CreateDecoder(info, nullptr, "Generic"));
    ASSERT_NE(decoder, nullptr);
    auto frame = decoder->GetNextFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetDecoderState(), DecoderState::Ok);
    EXPECT_EQ(frame->Width(), 160);
    EXPECT_EQ(frame->Height(), 120);
}

TEST(WebStreamDecoderFactory, ExportedFunctionsThroughDlopen) {
    void* library = dlopen(RUVAR_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = GenericWebStreamFfmpegDecoder* (*)(const wchar_t*);
    using Destroy = void (*)(GenericWebStreamFfmpegDecoder*);
    auto create = reinterpret_cast<Create>(dlsym(library, "WebStreamFfmpegDecoder_Create"));
    auto destroy = reinterpret_cast<Destroy>(dlsym(library, "GenericWebStreamFfmpegDecoder_Destroy"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    for (const wchar_t* name : {L"Generic", L"Milestone", L"SeeTec", L"Dvtel", L"Genetec", L"Iss", L"VmsAgent", L"Camera"}) {
        GenericWebStreamFfmpegDecoder* decoder = create(name);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->GetName(), L" Halvora FFmpeg Decoder");
        destroy(decoder);
    }
    destroy(nullptr);
    // The factory's exception passes out of the exported function.
    bool thrown = false;
    try {
        create(L"iss");
    } catch (const std::exception& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "Unknown decoder requested! Cannot find iss");
    }
    EXPECT_TRUE(thrown);
    dlclose(library);
}

// ---- URL-and-JSON entry ---------------------------------------------------------------------------

TEST(GenericWebStreamDecoder, UrlEntryDecodesAndLogsTheMaskedAddress) {
    RuvarTest::VmsServer server(kStreamConfig);
    ASSERT_GT(server.Port(), 0);
    ScopedLogCapture capture(0);
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json = L"{\"RtspConnectionTimeout\": \"5000\", \"RtspGetFrameTimeoutParameter\": \"3000\"}";
    ASSERT_TRUE(decoder.Initialize(server.Url("operator:Secr3t@"), -1, json));
    for (int i = 0; i < 5; ++i) {
        auto frame = decoder.GetNextFrame();
        ASSERT_EQ(frame->GetDecoderState(), DecoderState::Ok);
        EXPECT_EQ(frame->Width(), 160);
    }
    bool entryLine = false;
    for (const auto& record : capture.Sink().Records()) {
        EXPECT_EQ(record.message.find("Secr3t"), std::string::npos) << record.message;
        if (record.message.rfind("WebStreamFfmpegDecoder::Initialize ", 0) == 0) {
            entryLine = true;
            EXPECT_EQ(record.level, 2);
            EXPECT_EQ(record.message.find("operator"), std::string::npos) << record.message;
            EXPECT_NE(record.message.find("rtsp://***:***@127.0.0.1:"), std::string::npos) << record.message;
            EXPECT_NE(record.message.find("\nStart "), std::string::npos);
            EXPECT_NE(record.message.find("\ngpuId -1"), std::string::npos);
        }
    }
    EXPECT_TRUE(entryLine);
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. ConnectionTimeoutMs:5000"));
    EXPECT_TRUE(capture.Sink().Contains("FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:3000"));
}

TEST(GenericWebStreamDecoder, GpuIdFallsBackToSoftwareWithoutAGpu) {
    RuvarTest::VmsServer server(kStreamConfig);
    ASSERT_GT(server.Port(), 0);
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json;
    ASSERT_TRUE(decoder.Initialize(server.Url(), 0, json));
    for (int i = 0; i < 5; ++i) {
        auto frame = decoder.GetNextFrame();
        ASSERT_EQ(frame->GetDecoderState(), DecoderState::Ok);
        EXPECT_EQ(frame->Height(), 120);
    }
}

TEST(GenericWebStreamDecoder, FailsWhenTheSourceDoesNotOpen) {
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json = L"{}";
    EXPECT_FALSE(decoder.Initialize(L"rtsp://127.0.0.1:1/none", -1, json));
}

TEST(GenericWebStreamDecoder, TheKeyFrameThatProvesTheStreamIsItsFirstPictureAndNothingAfterItIsSkipped) {
    // B-frames and frame threads: the decoder holds pictures back, so the proof reads on past the
    // key frame; everything it read is still decoded.
    const std::string path = DecoderTest::H264Mp4B();
    const std::vector<std::string> reference = RuvarTest::FrameMd5(path, "-fps_mode passthrough");
    std::wstring json;
    GenericWebStreamFfmpegDecoder decoder;
    ASSERT_TRUE(decoder.Initialize(std::wstring(path.begin(), path.end()), -1, json));
    EXPECT_EQ(DecoderTest::DecodeAll(decoder).digests, reference);
    // Asked for key frames, the proof's frame comes first as well.
    GenericWebStreamFfmpegDecoder keys;
    ASSERT_TRUE(keys.Initialize(std::wstring(path.begin(), path.end()), -1, json));
    auto first = keys.GetNextKeyFrame();
    ASSERT_EQ(first->GetDecoderState(), DecoderState::Ok);
    EXPECT_EQ(DecoderTest::PlanesMd5(*first), reference[0]);
}

TEST(GenericWebStreamDecoder, FailsWhenNoKeyFrameDecodesBeforeTheEnd) {
    // The container holds the parameter sets but every key frame is dropped: the stream opens,
    // yet no key frame arrives before its end.
    std::string source = RuvarTest::VmsFixture();
    std::string dir = RuvarTest::TempDir("no_key_frame");
    std::string path = dir + "/p_only.mp4";
    std::string out;
    ASSERT_EQ(RuvarTest::RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -i " + RuvarTest::Quote(source) +
                                        " -c copy -bsf:v noise=drop=key " + RuvarTest::Quote(path),
                                    &out, true),
              0)
        << out;
    GenericWebStreamFfmpegDecoder decoder;
    std::wstring json;
    ScopedLogCapture capture(0);
    EXPECT_FALSE(decoder.Initialize(std::wstring(path.begin(), path.end()), -1, json));
    // The source itself opened: the missing key frame made the difference.
    EXPECT_TRUE(capture.Sink().Contains("Init ffmpeg decoder with path: ", 2));
    EXPECT_FALSE(capture.Sink().Contains("FFMpegDecoder::Initialize error"));
}

TEST(IssWebStreamDecoder, ForcesItsTimeouts) {
    ScopedLogCapture capture(0);
    std::unique_ptr<GenericWebStreamFfmpegDecoder> decoder(WebStreamDecoderFactory::GetDecoder(VMSDecoder::Iss));
    std::vector<std::shared_ptr<DecoderParameter>> parameters{std::make_shared<RtspConnectionTimeoutParameter>(60000)};
    VideoFileInfo info(L"/nonexistent/iss.mp4");
    EXPECT_FALSE(decoder->Initialize(info, &parameters));
    std::vector<std::string> timeouts;
    for (const auto& message : capture.Sink().Messages(2))
        if (message.find("FFMpegDecoder::ProcessParameters. ") == 0) timeouts.push_back(message);
    EXPECT_EQ(timeouts, (std::vector<std::string>{"FFMpegDecoder::ProcessParameters. ConnectionTimeoutMs:60000",
                                                  "FFMpegDecoder::ProcessParameters. ConnectionTimeoutMs:15000",
                                                  "FFMpegDecoder::ProcessParameters. GetFrameTimeoutMs:2000"}));
    EXPECT_TRUE(capture.Sink().Contains("IssWebStreamFfmpegDecoder::Initialize", 2));
    EXPECT_TRUE(capture.Sink().Contains("IssWebStreamFfmpegDecoder::Initialize failed", 4));
}
