// The common services: strings and masked passwords, and the settings file.
#include "Common/Logger.h"
#include "Common/StringUtility.h"
#include "RuvarEduzid/RuvarEduzidSettings.h"
#include "support/Support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Halvora::Common;
using Halvora::RuvarEduzid::RuvarEduzidSettings;
using RuvarTest::W;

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

TEST(Settings, ValuesFromTheFileAreLoggedAndMalformedOnesKeepTheDefault) {
    const std::string file = RuvarTest::TempDir("settings") + "/RuvarEduzid.ini";
    RuvarTest::WriteFile(file, "[Rtsp]\nRtspConnectionTimeout=20000\nRtspTransport=-3\n[FFMpeg]\nLogLevel=8\n"
                               "LiveDecoderBufferSizeMB=+7\nDecoderSurfaces=12abc\nDecoderThreads=0\n");
    ScopedLogCapture capture(0);
    const auto v = RuvarEduzidSettings::ReadFile(W(file));
    EXPECT_EQ(v.connectionTimeoutMs, 20000);
    EXPECT_EQ(v.rtspTransport, -3);
    EXPECT_EQ(v.liveBufferSizeMB, 7);
    EXPECT_EQ(v.decoderSurfaces, -1);
    EXPECT_EQ(v.decoderThreads, 0);
    EXPECT_EQ(v.getNextTimeoutMs, 5000);
    EXPECT_EQ(capture.Sink().Messages(LogInfo),
              (std::vector<std::string>{"Parameter value set from ini. Rtsp_RtspConnectionTimeout 30000 -> 20000",
                                        "Parameter value set from ini. Rtsp_RtspTransport 0 -> -3",
                                        "Parameter value set from ini. FFMpeg_LiveDecoderBufferSizeMB 50 -> 7",
                                        "Parameter value set from ini. FFMpeg_DecoderThreads 1 -> 0"}));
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
