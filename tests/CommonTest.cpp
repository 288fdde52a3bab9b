// The common services: the logger and FFmpeg's messages in it, times, strings and masked passwords,
// INI files and the settings file.
#include "Common/DateTime.h"
#include "Common/INIFileManager.h"
#include "Common/Logger.h"
#include "Common/StringUtility.h"
#include "RuvarEduzid/FFMpegGate.h"
#include "RuvarEduzid/RuvarEduzidSettings.h"
#include "support/Support.h"

extern "C" {
#include <libavutil/log.h>
}

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace Halvora::Common;
using Halvora::RuvarEduzid::RuvarEduzidSettings;
using RuvarTest::W;

namespace Sample {
struct Widget {
    static void Work() { HLOG_WARNING << "working " << 42 << L" \u00e9t\u00e9"; }
};
}  // namespace Sample

TEST(Logger, RecordsCarryTheirPlaceAndLevelAndAreAllDeliveredFromEveryThread) {
    ScopedLogCapture capture(LogWarning);
    int evaluated = 0;
    HLOG_INFO << "below the root level " << ++evaluated;
    Sample::Widget::Work();
    EXPECT_EQ(evaluated, 0);  // never evaluated
    auto records = capture.Sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogWarning);
    EXPECT_EQ(records[0].logger, "root");
    EXPECT_EQ(records[0].message, "working 42 \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(records[0].function, "Sample::Widget::Work");
    EXPECT_NE(records[0].file.find("CommonTest.cpp"), std::string::npos);
    EXPECT_EQ(RuvarTest::ThrowText([] { HALVORA_THROW("Could not open " << std::string("a.mp4") << " (" << -2 << ")"); }),
              "Could not open a.mp4 (-2)");
    EXPECT_TRUE(capture.Sink().Contains("Throw: Could not open a.mp4 (-2)", LogError));
    ScopedLogCapture all(LogTrace);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) HLOG_DEBUG << "n" << i;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(all.Sink().Records().size(), 800u);
}

// FFmpeg's messages reach the log up to the threshold set once per process, at mapped levels,
// filtered by the root level. Each case runs in a child process: initialization is once per process.
TEST(LoggerDeathTest, FFmpegMessagesReachTheLogOnceInitialized) {
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;  // one level wins whoever initializes
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([i] {
                    Halvora::RuvarEduzid::FFMpegGate::EnsureInitialization(i % 2 ? Halvora::RuvarEduzid::FFMpegGate::Trace
                                                                                 : Halvora::RuvarEduzid::FFMpegGate::Verbose);
                });
            for (auto& t : threads) t.join();
            Halvora::RuvarEduzid::FFMpegGate::EnsureInitialization(Halvora::RuvarEduzid::FFMpegGate::Error);
            ScopedLogCapture capture(0);
            av_log(nullptr, AV_LOG_DEBUG, "dbg %d\n", 1);
            av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
            av_log(nullptr, AV_LOG_WARNING, "warn\n");
            av_log(nullptr, AV_LOG_FATAL, "fatal\n");
            const auto r = capture.Sink().Records();
            const bool trace = av_log_get_level() == AV_LOG_TRACE;
            const bool mapped = trace ? r.size() == 4 && r[0].message == "dbg 1" && r[0].level == 0 && r[1].level == 2 &&
                                            r[2].level == 3 && r[3].level == 4
                                      : av_log_get_level() == AV_LOG_VERBOSE && r.size() == 3 && r[0].message == "verbose";
            ScopedLogCapture warnings(LogWarning);
            av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
            av_log(nullptr, AV_LOG_WARNING, "warning\n");
            std::exit(mapped && warnings.Sink().Messages() == std::vector<std::string>{"warning"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DateTime, TextsAroundTheEpochsAndDurations) {
    EXPECT_EQ(DateTime().toString(), "empty");
    EXPECT_EQ(static_cast<uint64_t>(DateTime().GetFileTime()), 0xE88664B37B544000ULL);
    EXPECT_EQ(DateTime::FromUnixSeconds(0).toString(false), "1970-01-01T00:00:00Z");
    const DateTime leap(116444736000000000LL + 1709210096LL * 10000000LL + 1234567);
    EXPECT_EQ(leap.toString(true), "2024-02-29T12:34:56.1234567Z");
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(leap.toStandardTime()), "2024-02-29T12:34:56.123456");
    EXPECT_EQ(DateTime(116444736000000000LL - 5).toString(true), "1969-12-31T23:59:59.9999995Z");
    EXPECT_EQ(DateTime::FromCivil(2021, 1, 1, 0, 0, 2).GetFileTime() - DateTime::UnixEpochTicks, 16094592020000000LL);
    EXPECT_EQ(FileTimeToDuration(-25000000LL), boost::posix_time::time_duration(0, 0, -2) - boost::posix_time::milliseconds(500));
}

TEST(StringUtility, Utf8AndPasswordsAsUsersTypeThem) {
    const std::wstring wide = L"Stra\u00dfe \u65e5\u672c \U0001F600";
    EXPECT_EQ(StringUtility::StringToWstring(StringUtility::WstringToString(wide)), wide);
    EXPECT_EQ(StringUtility::StringToWstring("a\xFF" "b\xC0\xAF" "x\xE6\x97"), L"a\uFFFDb\uFFFDx\uFFFD");  // overlong, cut short
    const std::pair<const char*, const char*> passwords[] = {
        {"rtsp://admin:s3cr@t@10.0.0.1:554/live", "rtsp://admin:***@10.0.0.1:554/live"},
        {"rtsp://admin:pa/ss@cam/x", "rtsp://admin:***@cam/x"},
        {"rtsp://admin:p@s:w/d?#x@10.0.0.1:554/live", "rtsp://admin:***@10.0.0.1:554/live"},
        {"rtsp://admin:pw@cam/a@b", "rtsp://admin:***@b"},  // a path holding '@' goes with the password
        {"rtsp://user@cam/", "rtsp://user@cam/"},
        {"rtsp://cam/path@x", "rtsp://cam/path@x"},
    };
    for (const auto& [url, masked] : passwords) EXPECT_EQ(StringUtility::HideRtspPassword(std::string(url)), masked) << url;
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("http://u:pa?ss#@[::1]:80/x")), "http://***:***@[::1]:80/x");
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("http://h:8080/a")), "http://h:8080/a");
}

TEST(INIFileManager, WindowsProfileSemantics) {
    const std::string file = RuvarTest::TempDir("ini") + "/t.ini";
    RuvarTest::WriteFile(file, "\xEF\xBB\xBF; comment\n[Other]\nKey=wrong\n[ rtsp ]\r\n  RtspTransport  =  2  \r\n"
                               ";RtspGetNextTimeout=1\nQuoted=\" 12\"\nkey=first\nKEY=second\n");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"rtsptransport", W(file)), L"2");
    EXPECT_EQ(INIFileManager::GetIniValue(L"RTSP", L"Quoted", W(file)), L" 12");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"RtspGetNextTimeout", W(file)), L"");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"Key", W(file)), L"first");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"Key", L"/nonexistent/x.ini"), L"");
}

TEST(Settings, ValuesFromTheFileAreLoggedAndMalformedOnesKeepTheDefault) {
    const std::string file = RuvarTest::TempDir("settings") + "/RuvarEduzid.ini";
    RuvarTest::WriteFile(file, "[Rtsp]\nRtspConnectionTimeout=20000\nRtspTransport=-3\n[FFMpeg]\nLogLevel=8\n"
                               "LiveDecoderBufferSizeMB=+7\nDecoderSurfaces=12abc\n");
    ScopedLogCapture capture(0);
    const auto v = RuvarEduzidSettings::ReadFile(W(file));
    EXPECT_EQ(v.connectionTimeoutMs, 20000);
    EXPECT_EQ(v.rtspTransport, -3);
    EXPECT_EQ(v.liveBufferSizeMB, 7);
    EXPECT_EQ(v.decoderSurfaces, -1);
    EXPECT_EQ(v.getNextTimeoutMs, 5000);
    EXPECT_EQ(capture.Sink().Messages(LogInfo),
              (std::vector<std::string>{"Parameter value set from ini. Rtsp_RtspConnectionTimeout 30000 -> 20000",
                                        "Parameter value set from ini. Rtsp_RtspTransport 0 -> -3",
                                        "Parameter value set from ini. FFMpeg_LiveDecoderBufferSizeMB 50 -> 7"}));
    EXPECT_TRUE(capture.Sink().Contains("Failed to get FFMpeg : DecoderSurfaces. Value: 12abc.", LogWarning));
    for (const char* bad : {"2147483648", "1.5", "\" 12\""}) {
        RuvarTest::WriteFile(file, std::string("[FFMpeg]\nDecoderSurfaces=") + bad + "\n");
        EXPECT_EQ(RuvarEduzidSettings::ReadFile(W(file)).decoderSurfaces, -1) << bad;
    }
}

// Loaded once per process (whoever asks first), from the file RUVAREDUZID_INI names.
TEST(SettingsDeathTest, LoadsOnceFromTheNamedFile) {
    EXPECT_EXIT(
        {
            const std::string path = RuvarTest::TempDir("settings_once") + "/custom.ini";
            RuvarTest::WriteFile(path, "[Rtsp]\nRtspGetNextTimeout=1234\nRtspTransport=7\n");
            setenv("RUVAREDUZID_INI", path.c_str(), 1);
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) threads.emplace_back([] { RuvarEduzidSettings::Load(); });
            for (auto& t : threads) t.join();
            RuvarTest::WriteFile(path, "[Rtsp]\nRtspGetNextTimeout=99\n");
            RuvarEduzidSettings::Load();
            std::exit(RuvarEduzidSettings::GetGetNextTimeout() == 1234 && RuvarEduzidSettings::GetRtspTransport() == 7 &&
                              RuvarEduzidSettings::GetFilePath() == W(path)
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
