// The web-stream options and the capture-time rule of each video-management system, with numbers.
#include "Common/Logger.h"
#include "RuvarEduzid/FfmpegPtr.h"
#include "RuvarEduzid/WebStreamDetail.h"
#include "RuvarEduzid/DvtelWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/GenetecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/IssWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/MilestoneWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/SeeTecWebStreamFfmpegDecoder.h"
#include "RuvarEduzid/VmsAgentWebStreamFfmpegDecoder.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <vector>

using namespace Halvora::RuvarEduzid;
using namespace Halvora::RuvarEduzid::WebStreamDetail;
using namespace Halvora::Video::Native;
using Halvora::Common::ScopedLogCapture;

namespace {

constexpr uint64_t kUnixEpochNtpSeconds = 2208988800ULL;

int32_t Parse(const std::string& text, bool* ok) {
    int32_t value = 12345;
    *ok = ParseStrictInt32(text, value);
    return value;
}

}  // namespace

// ---- strict integer conversion -------------------------------------------------------------------

TEST(StrictInt32, AcceptsSignedDecimalsInRange) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"5000", 5000}, {"+12", 12}, {"-7", -7}, {"0", 0}, {"00012", 12},
                 {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(Parse(c.text, &ok), c.value) << c.text;
        EXPECT_TRUE(ok) << c.text;
    }
}

TEST(StrictInt32, RejectsEverythingElseAndLeavesTheValue) {
    for (const char* text : {"5s", "", "2147483648", "-2147483649", " 5", "5 ", "1.5", "-", "+", "--1", "+-1",
                             "99999999999999999999", "0x10", "1e3", "５"}) {
        bool ok = true;
        EXPECT_EQ(Parse(text, &ok), 12345) << text;
        EXPECT_FALSE(ok) << text;
    }
}

// ---- parameter list of the URL-and-JSON entry ----------------------------------------------------

namespace {
struct Built {
    std::vector<std::shared_ptr<DecoderParameter>> list;
    std::vector<std::string> infos, errors;
};

Built Build(int gpuId, const std::wstring& json) {
    ScopedLogCapture capture(0);
    Built b;
    b.list = BuildParameters(gpuId, json);
    b.infos = capture.Sink().Messages(2);
    b.errors = capture.Sink().Messages(4);
    return b;
}

std::vector<DecodedImageFormat> Formats(const Built& b) {
    EXPECT_FALSE(b.list.empty());
    EXPECT_EQ(b.list[0]->kind, 0);
    return static_cast<ImageFormatsParameter&>(*b.list[0]).formats;
}
}  // namespace

TEST(WebStreamParameters, NoGpuGivesSoftwareFormatsOnly) {
    auto b = Build(-1, L"{\"HwDecoder\": \"Cuda\"}");
    ASSERT_EQ(b.list.size(), 1u);
    EXPECT_EQ(Formats(b), std::vector<DecodedImageFormat>{Yuv420P});

    auto empty = Build(-1, L"");
    ASSERT_EQ(empty.list.size(), 1u);
    EXPECT_EQ(Formats(empty), std::vector<DecodedImageFormat>{Yuv420P});
}

TEST(WebStreamParameters, GpuIdChoosesCuvidUnlessHwDecoderIsExactlyCuda) {
    struct Case {
        std::wstring json;
        int type;
    } cases[] = {{L"", 2}, {L"{\"HwDecoder\": \"Cuda\"}", 1}, {L"{\"HwDecoder\": \"cuda\"}", 2},
                 {L"{\"HwDecoder\": \"Cuda \"}", 2}, {L"{}", 2}, {L"not json at all", 2},
                 {L"{\"HwDecoder\": {\"x\": 1}}", 2}, {L"[\"Cuda\"]", 2}};
    for (const auto& c : cases) {
        auto b = Build(3, c.json);
        ASSERT_EQ(b.list.size(), 2u);
        EXPECT_EQ(Formats(b), std::vector<DecodedImageFormat>{Cuda});
        ASSERT_EQ(b.list[1]->kind, 1);
        auto& cuvid = static_cast<CuvidDecoderParameter&>(*b.list[1]);
        EXPECT_EQ(cuvid.decoderType, c.type);
        EXPECT_EQ(cuvid.gpuId, 3);
    }
}

TEST(WebStreamParameters, TimeoutsAndThreadsInOrderAfterTheDecoderChoice) {
    auto b = Build(0, L"{\"DecoderThreads\": 0, \"RtspGetFrameTimeoutParameter\": \"700\", \"Other\": 1, "
                      L"\"RtspConnectionTimeout\": \"5000\"}");
    ASSERT_EQ(b.list.size(), 5u);
    EXPECT_EQ(b.list[1]->kind, 1);
    ASSERT_EQ(b.list[2]->kind, 3);
    EXPECT_EQ(static_cast<RtspConnectionTimeoutParameter&>(*b.list[2]).timeoutMs, 5000);
    ASSERT_EQ(b.list[3]->kind, 4);
    EXPECT_EQ(static_cast<RtspGetFrameTimeoutParameter&>(*b.list[3]).timeoutMs, 700);
    ASSERT_EQ(b.list[4]->kind, DecoderParameter::DecoderThreads);
    EXPECT_EQ(static_cast<DecoderThreadsParameter&>(*b.list[4]).threads, 0);
    EXPECT_EQ(b.infos, (std::vector<std::string>{"RtspConnectionTimeout: 5000", "RtspGetFrameTimeoutParameter: 700",
                                                 "DecoderThreads: 0"}));
    EXPECT_TRUE(b.errors.empty());

    auto minimum = Build(-1, L"{\"RtspConnectionTimeout\": \"-2147483648\"}");
    ASSERT_EQ(minimum.list.size(), 2u);
    EXPECT_EQ(static_cast<RtspConnectionTimeoutParameter&>(*minimum.list[1]).timeoutMs, -2147483647 - 1);
}

TEST(WebStreamParameters, BadTimeoutTextIsLoggedAndSkipped) {
    for (std::wstring text : {L"5s", L"", L"2147483648", L"1.5"}) {
        auto b = Build(-1, L"{\"RtspConnectionTimeout\": \"" + text + L"\", \"RtspGetFrameTimeoutParameter\": \"" +
                               text + L"\"}");
        ASSERT_EQ(b.list.size(), 1u);
        EXPECT_EQ(b.errors, (std::vector<std::string>{"RtspConnectionTimeout: bad parameter",
                                                      "RtspGetFrameTimeoutParameter: bad parameter"}));
    }
    // A JSON object where text belongs fails the same way instead of throwing.
    auto b = Build(-1, L"{\"RtspConnectionTimeout\": {\"ms\": 5}}");
    ASSERT_EQ(b.list.size(), 1u);
    EXPECT_EQ(b.errors, std::vector<std::string>{"RtspConnectionTimeout: bad parameter"});
}

TEST(WebStreamParameters, InvalidJsonBehavesAsAnEmptyObject) {
    auto b = Build(-1, L"{\"RtspConnectionTimeout\": \"5000\"");  // unterminated
    EXPECT_EQ(b.list.size(), 1u);
    EXPECT_TRUE(b.infos.empty());
    EXPECT_TRUE(b.errors.empty());
}

TEST(WebStreamParameters, EntryLogLineHidesUserAndPassword) {
    std::string line = EntryLogLine(L"rtsp://admin:s3cret@10.0.0.5:554/stream1", 2, "2026-12-06T10:00:00.0000000");
    EXPECT_EQ(line, "WebStreamFfmpegDecoder::Initialize rtsp://***:***@10.0.0.5:554/stream1\n"
                    "Start 2026-12-06T10:00:00.0000000\ngpuId 2");
    EXPECT_EQ(line.find("admin"), std::string::npos);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_EQ(EntryLogLine(L"rtsp://host/x", -1, "t"), "WebStreamFfmpegDecoder::Initialize rtsp://host/x\nStart t\ngpuId -1");
}

// ---- Milestone: NTP arithmetic ------------------------------------------------------------------

TEST(MilestoneTime, NtpConversionRoundsTheFractionToTheNearest100ns) {
    EXPECT_EQ(NtpToFileTime(kUnixEpochNtpSeconds << 32), 116444736000000000ULL);
    EXPECT_EQ(NtpToFileTime(0), 9435484800ULL * 10000000ULL);
    EXPECT_EQ(NtpToFileTime((kUnixEpochNtpSeconds << 32) | 0x80000000ULL), 116444736000000000ULL + 5000000ULL);
    EXPECT_EQ(NtpToFileTime((kUnixEpochNtpSeconds << 32) | 214ULL), 116444736000000000ULL);      // 0.498 ticks
    EXPECT_EQ(NtpToFileTime((kUnixEpochNtpSeconds << 32) | 215ULL), 116444736000000000ULL + 1);  // 0.5006 ticks
}

TEST(MilestoneTime, DeltaFromTheSenderReport) {
    const uint64_t reportNtp = (3818000000ULL << 32) | 0x40000000ULL;  // .25 s
    const uint64_t reportFileTime = NtpToFileTime(reportNtp);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(1000, 1000, reportNtp), reportFileTime);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(91000, 1000, reportNtp), reportFileTime + 10000000ULL);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(1000 + 3600, 1000, reportNtp), reportFileTime + 400000ULL);
    // Across the 32-bit wrap of the RTP clock (continuous positions).
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(4294967296LL + 89704, 4294967000LL, reportNtp), reportFileTime + 10000000ULL);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(1970, 1970, kUnixEpochNtpSeconds << 32), 116444736000000000ULL);
}

TEST(MilestoneTime, TimestampBeforeTheReportGivesAnEarlierTime) {
    const uint64_t reportNtp = 3818000000ULL << 32;
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(1000, 91000, reportNtp), NtpToFileTime(reportNtp) - 10000000ULL);
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(4294967000LL, 4294967296LL + 704, reportNtp), NtpToFileTime(reportNtp) - 111111ULL);
    // Further back than half the 32-bit clock: 8 hours.
    EXPECT_EQ(MilestoneWebStreamFfmpegDecoder::FileTime(0, 90000LL * 28800, reportNtp), NtpToFileTime(reportNtp) - 288000000000ULL);
}

// ---- SeeTec --------------------------------------------------------------------------------------

TEST(SeeTecTime, ReplyFieldsAndFileTime) {
    uint32_t last = 7;
    const char* reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSeeTecTimestamp: 1600000000000\r\nLastRTPTimestamp: 90000\r\n\r\n";
    uint64_t ms = SeeTecWebStreamFfmpegDecoder::ParseReply(reply, last);
    EXPECT_EQ(ms, 1600000000000ULL);
    EXPECT_EQ(last, 90000U);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(ms, last, 180000), (1600000000000ULL + 1000ULL + 11644473600000ULL) * 10000ULL);
}

TEST(SeeTecTime, ContinuousRtpDeltaInWholeMillisecondsRoundedDown) {
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(1600000000000ULL, 4294967000LL, 4294967296LL + 704), (1600000000000ULL + 11ULL + 11644473600000ULL) * 10000ULL);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(0, 0, 89), 11644473600000ULL * 10000ULL);  // 89 ticks is less than 1 ms
    // A frame before the reply's RTP time is dated before its time.
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(1600000000000ULL, 180000, 90000), (1600000000000ULL - 1000ULL + 11644473600000ULL) * 10000ULL);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::FileTime(1600000000000ULL, 90, 89), (1600000000000ULL - 1ULL + 11644473600000ULL) * 10000ULL);
}

TEST(SeeTecTime, MissingFieldsGiveAllBitsAndKeepTheRtpTimestamp) {
    uint32_t last = 42;
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply(nullptr, last), ~0ULL);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: 1600000000000\nLastRTPTimestamp: 90000\n", last), ~0ULL);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("RTSP/1.0 200 OK\r\n\r\n", last), ~0ULL);
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: 16x\r\nLastRTPTimestamp: 9", last), ~0ULL);
    EXPECT_EQ(last, 42U);
}

TEST(SeeTecTime, EmptyOrHugeNumbersThrowTheConversionErrors) {
    uint32_t last = 1;
    try {
        SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: \r\nLastRTPTimestamp: 90000", last);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoll argument");
    }
    try {
        SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: 99999999999999999999\r\nLastRTPTimestamp: 1", last);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoll argument out of range");
    }
    // The RTP field is converted first: it keeps the low 32 bits.
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply("SeeTecTimestamp: 5\r\nLastRTPTimestamp: 4294967297", last), 5ULL);
    EXPECT_EQ(last, 1U);
}

TEST(SeeTecTime, SameMatchAsTheRegularExpression) {
    const std::regex pattern("SeeTecTimestamp: (\\d*)\r\nLastRTPTimestamp: (\\d*)", std::regex::ECMAScript);
    const char* replies[] = {
        "SeeTecTimestamp: 12SeeTecTimestamp: 5\r\nLastRTPTimestamp: 7",
        "xxSeeTecTimestamp: 11\r\nLastRTPTimestamp: 22abc\r\nSeeTecTimestamp: 33\r\nLastRTPTimestamp: 44",
        "SeeTecTimestamp: 1\r\nLastRTPTimestamp: 2SeeTecTimestamp: 3\r\nLastRTPTimestamp: 4",
        "SeeTecTimestamp: 8 \r\nLastRTPTimestamp: 9\r\nSeeTecTimestamp: 10\r\nLastRTPTimestamp: 11",
        "SeeTecTimestamp: 0010\r\nLastRTPTimestamp: 0020 tail",
    };
    for (const char* reply : replies) {
        std::cmatch m;
        ASSERT_TRUE(std::regex_search(reply, m, pattern)) << reply;
        uint32_t last = 0;
        EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply(reply, last), std::stoull(m[1].str())) << reply;
        EXPECT_EQ(last, std::stoul(m[2].str())) << reply;
    }
}

TEST(SeeTecTime, VeryLongRepliesAreSearchedSafely) {
    std::string digits(1 << 20, '7');
    uint32_t last = 3;
    EXPECT_EQ(SeeTecWebStreamFfmpegDecoder::ParseReply(("SeeTecTimestamp: " + digits + "\n").c_str(), last), ~0ULL);
    EXPECT_THROW(SeeTecWebStreamFfmpegDecoder::ParseReply(("SeeTecTimestamp: " + digits + "\r\nLastRTPTimestamp: 1").c_str(), last),
                 std::out_of_range);
    EXPECT_EQ(last, 1U);
}

// ---- VmsAgent, Iss, Genetec -----------------------------------------------------------------------

TEST(VmsAgentTime, TenMicrosecondUnitsAndTruncatedRangeStart) {
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::FileTime(160000000000000LL), (160000000000000LL + 1164447360000000LL) * 100);
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::FileTime(0), 116444736000000000LL);
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::RangeStart(-25), -2);
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::RangeStart(25), 2);
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::RangeStart(-5), 0);
    EXPECT_EQ(VmsAgentWebStreamFfmpegDecoder::RangeStart(1600000000123456LL), 160000000012345LL);
}

TEST(FrameTimestampRule, BestEffortFirstThenPts) {
    Halvora::RuvarEduzid::AVFramePtr frame(av_frame_alloc());
    frame->pts = 5;
    frame->best_effort_timestamp = 9;
    EXPECT_EQ(FrameTimestamp(frame.get()), 9);
    frame->best_effort_timestamp = AV_NOPTS_VALUE;
    EXPECT_EQ(FrameTimestamp(frame.get()), 5);
}

TEST(IssTime, OpeningInstantPlusPresentationTime) {
    EXPECT_EQ(IssWebStreamFfmpegDecoder::FileTime(225000, AVRational{1, 90000}, 16094592000000000LL),
              16094592000000000LL + 25000000LL + 116444736000000000LL);
    EXPECT_EQ(IssWebStreamFfmpegDecoder::FileTime(0, AVRational{1, 90000}, 0), 116444736000000000LL);
    EXPECT_EQ(IssWebStreamFfmpegDecoder::SetTimeLogLine(16094592000000000LL), "IssWebStreamFfmpegDecoder::SetTime 16094592000000000");
    int64_t now = IssWebStreamFfmpegDecoder::NowTicks();
    EXPECT_GT(now, 16094592000000000LL);                   // after 2021-01-01
    EXPECT_LT(now, 16094592000000000LL + 5000000000000000LL);  // and not in another century
}

TEST(GenetecTime, RealTimeStartPlusTheTimestampInSecondsAsAFileTime) {
    const AVRational rtp{1, 90000};
    // 2021-01-01 00:00:00 UTC in microseconds since 1970, and as a file time.
    const int64_t start = 1609459200000000LL;
    const uint64_t fileTime2021 = 132539328000000000ULL;
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(start, 0, rtp), fileTime2021);
    // 3600 ticks of 90 kHz are 40 ms; a fraction of a microsecond in the start counts too.
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(start, 3600, rtp), fileTime2021 + 400000);
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(start + 1, 90000 * 60, rtp), fileTime2021 + 10 + 600000000);
    // A frame before the real-time start (RTP time before the first sender report's).
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(start, -9, rtp), fileTime2021 - 1000);
    // Before any sender report the start is unknown: the frame counts from 1970.
    EXPECT_EQ(GenetecWebStreamFfmpegDecoder::FileTime(AV_NOPTS_VALUE, 90000, rtp), 116444736000000000ULL + 10000000);
}

// ---- Dvtel ------------------------------------------------------------------------------------------

namespace {
std::vector<uint8_t> DvtelPacket(size_t length, int32_t entries, std::vector<uint16_t> tags, uint64_t time,
                                 uint16_t profile = 0x4000) {
    std::vector<uint8_t> p(length, 0);
    auto put = [&p](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            if (at + i < p.size()) p[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    };
    if (!p.empty()) p[0] = 0x90;
    put(12, profile, 2);
    put(16, static_cast<uint32_t>(entries), 4);
    for (size_t i = 0; i < tags.size(); ++i) {
        put(20 + 8 * i, tags[i], 2);
        if (tags[i] == 0x4001) put(24 + 8 * i, time, 8);
    }
    return p;
}

// Heap copy of exactly `length` bytes so that AddressSanitizer sees any read past the end.
uint64_t Read(const std::vector<uint8_t>& p, uint64_t* destination) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size()]);
    std::copy(p.begin(), p.end(), exact.get());
    return DvtelWebStreamFfmpegDecoder::ReadRtpExtension(exact.get(), static_cast<int>(p.size()), destination);
}
}  // namespace

TEST(DvtelTime, EntryReadOnlyWhenThePacketHoldsIt) {
    const uint64_t time = 637450560000000000ULL;
    uint64_t destination = 1;
    EXPECT_EQ(Read(DvtelPacket(40, 1, {0x4001}, time), &destination), 1u);
    EXPECT_EQ(destination, time);

    destination = 1;
    EXPECT_EQ(Read(DvtelPacket(31, 1, {0x4001}, time), &destination), 0u);
    EXPECT_EQ(destination, 1u);

    EXPECT_EQ(Read(DvtelPacket(48, 3, {0x1111, 0x2222, 0x4001}, time + 5), &destination), 1u);
    EXPECT_EQ(destination, time + 5);

    destination = 1;
    EXPECT_EQ(Read(DvtelPacket(47, 3, {0x1111, 0x2222, 0x4001}, time), &destination), 0u);
    EXPECT_EQ(destination, 1u);
}

TEST(DvtelTime, OtherProfilesCountsAndShortPacketsLeaveTheTime) {
    const uint64_t time = 637450560000000000ULL;
    uint64_t destination = 9;
    EXPECT_EQ(Read(DvtelPacket(40, 1, {0x4001}, time, 0xBEDE), &destination), 0u);
    EXPECT_EQ(Read(DvtelPacket(40, 0, {0x4001}, time), &destination), 0u);
    EXPECT_EQ(Read(DvtelPacket(40, -1, {0x4001}, time), &destination), 0u);
    EXPECT_EQ(Read(DvtelPacket(40, 1, {0x4002}, time), &destination), 0u);
    EXPECT_EQ(Read(DvtelPacket(40, 0x7FFFFFFF, {0x1111}, time), &destination), 0u);
    for (size_t length : {0, 1, 12, 13, 14, 19, 20, 24})
        EXPECT_EQ(Read(DvtelPacket(length, 1, {0x4001}, time), &destination), 0u) << length;
    EXPECT_EQ(DvtelWebStreamFfmpegDecoder::ReadRtpExtension(nullptr, 40, &destination), 0u);
    EXPECT_EQ(destination, 9u);
}

TEST(DvtelTime, TicksSinceYearOneToFileTime) {
    EXPECT_EQ(DvtelWebStreamFfmpegDecoder::FileTime(637450560000000000ULL), 132539328000000000ULL);
    EXPECT_EQ(DvtelWebStreamFfmpegDecoder::FileTime(0), 0ULL - 504911232000000000ULL);
}
