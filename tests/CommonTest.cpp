// The common library services: logger, exceptions, time, strings, INI files, memory streams.
#include "Common/DateTime.h"
#include "Common/Exception.h"
#include "Common/INIFileManager.h"
#include "Common/Logger.h"
#include "Common/ManagedObject.h"
#include "Common/MemoryStream.h"
#include "Common/StringUtility.h"
#include "support/TestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace Halvora::Common;
using Halvora::IO::MemoryInputStream;
using Halvora::IO::MemoryOutputStream;
using Halvora::IO::SeekType;

namespace Sample {
struct Widget {
    static void Work() { HLOG_WARNING << "working " << 42; }
};
}  // namespace Sample

TEST(Logger, RecordCarriesLevelPlaceFunctionAndLoggerName) {
    ScopedLogCapture capture(LogTrace);
    Sample::Widget::Work();
    auto records = capture.Sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogWarning);
    EXPECT_EQ(records[0].logger, "root");
    EXPECT_EQ(records[0].message, "working 42");
    EXPECT_EQ(records[0].function, "Sample::Widget::Work");
    EXPECT_NE(records[0].file.find("CommonTest.cpp"), std::string::npos);
    EXPECT_GT(records[0].line, 0);
}

TEST(Logger, RecordsBelowTheRootLevelAreDroppedAndNotEvaluated) {
    ScopedLogCapture capture(LogWarning);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    HLOG_INFO << "info " << count();
    HLOG_DEBUG << "debug";
    HLOG_ERROR << "error";
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(capture.Sink().Messages(), std::vector<std::string>{"error"});
}

TEST(Logger, NarrowTextIsTakenAsUtf8) {
    ScopedLogCapture capture(LogTrace);
    HLOG_INFO << std::string("Gr\xC3\xBC\xC3\x9F" "e ") << L"\u00e9t\u00e9 " << "\xE2\x82\xAC";
    EXPECT_EQ(capture.Sink().Messages().at(0), "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA9t\xC3\xA9 \xE2\x82\xAC");
}

TEST(Logger, QualifiedFunctionNameStripsReturnTypeAndArguments) {
    EXPECT_EQ(QualifiedFunctionName("int Halvora::Common::Foo::Bar(int, char*)"), "Halvora::Common::Foo::Bar");
    EXPECT_EQ(QualifiedFunctionName("std::shared_ptr<A::B> X::Y::Get(const std::map<int, int>&) const"), "X::Y::Get");
    EXPECT_EQ(QualifiedFunctionName("void X::operator()(int)"), "X::operator()");
    EXPECT_EQ(QualifiedFunctionName("X::X()"), "X::X");
}

TEST(Exception, ThrowLogsThenThrowsCodeError) {
    ScopedLogCapture capture(LogTrace);
    try {
        HALVORA_THROW("Could not open " << std::string("a.mp4") << " (" << -2 << ")");
        FAIL() << "no exception";
    } catch (const CodeErrorException& e) {
        EXPECT_STREQ(e.what(), "Could not open a.mp4 (-2)");
    }
    auto records = capture.Sink().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogError);
    EXPECT_EQ(records[0].message, "Throw: Could not open a.mp4 (-2)");
    EXPECT_EQ(records[0].function, "Exception_ThrowLogsThenThrowsCodeError_Test::TestBody");
}

TEST(DateTime, EmptyValueAndUnixConversions) {
    DateTime empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetFileTime(), -1691553888000000000LL);
    EXPECT_EQ(static_cast<uint64_t>(empty.GetFileTime()), 0xE88664B37B544000ULL);
    EXPECT_EQ(empty.toString(), "empty");

    DateTime epoch = DateTime::FromUnixSeconds(0);
    EXPECT_EQ(epoch.GetFileTime(), 116444736000000000LL);
    EXPECT_EQ(epoch.toString(false), "1970-01-01T00:00:00Z");
    // 2024-02-29 12:34:56.1234567 UTC
    DateTime leap(116444736000000000LL + 1709210096LL * 10000000LL + 1234567);
    EXPECT_EQ(leap.toString(true), "2024-02-29T12:34:56.1234567Z");
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(leap.toStandardTime()), "2024-02-29T12:34:56.123456");
    // Before 1970 the fraction still counts forward.
    DateTime before(116444736000000000LL - 5);
    EXPECT_EQ(before.toString(true), "1969-12-31T23:59:59.9999995Z");
    EXPECT_EQ(DateTime(0).toString(false), "1601-01-01T00:00:00Z");
}

TEST(DateTime, NowIsCloseToTheSystemClockAndDurationsConvert) {
    int64_t before = DateTime::FromUnixSeconds(std::time(nullptr)).GetFileTime();
    int64_t now = DateTime::NowUTC().GetFileTime();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5 * DateTime::TicksPerSecond);
    EXPECT_EQ(FileTimeToDuration(36000000000LL * 2 + 15), boost::posix_time::hours(2) + boost::posix_time::microseconds(1));
    EXPECT_EQ(FileTimeToDuration(-25000000LL), boost::posix_time::time_duration(0, 0, -2) - boost::posix_time::milliseconds(500));
}

TEST(StringUtility, Utf8RoundTripsAndInvalidBytesBecomeReplacementCharacters) {
    std::wstring wide = L"Stra\u00dfe \u65e5\u672c \U0001F600";
    std::string narrow = StringUtility::WstringToString(wide);
    EXPECT_EQ(narrow, "Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(StringUtility::StringToWstring(narrow), wide);
    EXPECT_EQ(StringUtility::StringToWstring("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(StringUtility::StringToWstring("\xC0\xAF"), L"\uFFFD");  // overlong "/" is never decoded
    EXPECT_EQ(StringUtility::StringToWstring("x\xE6\x97"), L"x\uFFFD");       // cut short
    EXPECT_EQ(StringUtility::CharPtrToWstring(nullptr), L"");
}

TEST(StringUtility, CredentialsAreMaskedAndPasswordsNeverShown) {
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("rtsp://admin:s3cr@t@10.0.0.1:554/live?x=1")),
              "rtsp://***:***@10.0.0.1:554/live?x=1");
    EXPECT_EQ(StringUtility::HideRtspPassword(std::string("rtsp://admin:s3cr@t@10.0.0.1:554/live")),
              "rtsp://admin:***@10.0.0.1:554/live");
    EXPECT_EQ(StringUtility::HideRtspPassword(L"rtsp://admin@cam/a@b"), L"rtsp://admin@cam/a@b");
    // Passwords as users type them: '/', '?', '#', '@' and ':' included, up to the last '@' before
    // a host; a path holding '@' after a password is hidden with it.
    EXPECT_EQ(StringUtility::HideRtspPassword(std::string("rtsp://admin:pa/ss@cam/x")), "rtsp://admin:***@cam/x");
    EXPECT_EQ(StringUtility::HideRtspPassword(std::string("rtsp://admin:p@s:w/d?#x@10.0.0.1:554/live")),
              "rtsp://admin:***@10.0.0.1:554/live");
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("http://u:pa?ss#@[::1]:80/x")), "http://***:***@[::1]:80/x");
    EXPECT_EQ(StringUtility::HideRtspPassword(L"rtsp://admin:pw@cam/a@b"), L"rtsp://admin:***@b");
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("rtsp://cam/path@x")), "rtsp://cam/path@x");
    EXPECT_EQ(StringUtility::HideRtspCreds(std::string("http://h:8080/a")), "http://h:8080/a");
    EXPECT_EQ(StringUtility::HideRtspPassword(std::string("rtsp://user@cam/")), "rtsp://user@cam/");
}

TEST(INIFileManager, WindowsProfileSemantics) {
    std::string dir = RuvarTest::TempDir("ini");
    std::string file = dir + "/t.ini";
    RuvarTest::WriteFile(file,
                         "\xEF\xBB\xBF; comment\n"
                         "[Other]\nKey=wrong\n"
                         "[ rtsp ]\r\n"
                         "  RtspTransport  =  2  \r\n"
                         ";RtspGetNextTimeout=1\n"
                         "Quoted=\" 12\"\n"
                         "Empty=\n"
                         "key=first\nKEY=second\n");
    std::wstring f = Halvora::Common::StringUtility::StringToWstring(file);
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"rtsptransport", f), L"2");
    EXPECT_EQ(INIFileManager::GetIniValue(L"RTSP", L"Quoted", f), L" 12");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"RtspGetNextTimeout", f), L"");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"Empty", f), L"");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"Key", f), L"first");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Missing", L"Key", f), L"");
    EXPECT_EQ(INIFileManager::GetIniValue(L"Rtsp", L"Key", L"/nonexistent/x.ini"), L"");
}

TEST(MemoryStreams, OutputGrowsSeeksBackAndOverwrites) {
    MemoryOutputStream out;
    const uint8_t abc[] = {'a', 'b', 'c', 'd', 'e'};
    out.Write(abc, 5);
    EXPECT_EQ(out.GetSize(), 5u);
    ASSERT_TRUE(out.Seek(1, SeekType::Begin));
    const uint8_t xy[] = {'X', 'Y'};
    out.Write(xy, 2);
    EXPECT_EQ(out.GetSize(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetSize()), "aXYde");
    ASSERT_TRUE(out.Seek(-1, SeekType::End));
    out.Write(xy, 2);  // overwrites the last byte and grows by one
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetSize()), "aXYdXY");
    EXPECT_FALSE(out.Seek(-100, SeekType::Current));
    ASSERT_TRUE(out.Seek(2, SeekType::End));
    out.Write(abc, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetBuffer()), out.GetSize()), std::string("aXYdXY\0\0a", 9));
}

TEST(MemoryStreams, InputReadsToTheEnd) {
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
    MemoryInputStream in(data, sizeof data);
    uint8_t buf[4];
    EXPECT_EQ(in.Read(buf, 4), 4u);
    EXPECT_EQ(in.GetPosition(), 4u);
    EXPECT_EQ(in.Read(buf, 4), 3u);
    EXPECT_EQ(buf[2], 7);
    EXPECT_EQ(in.Read(buf, 4), 0u);
    EXPECT_FALSE(in.Seek(1, SeekType::End));
    EXPECT_TRUE(in.Seek(-2, SeekType::End));
    EXPECT_EQ(in.Read(buf, 4), 2u);
    EXPECT_EQ(in.GetSize(), 7u);
}

TEST(ManagedSPtr, HandleHoldsOneShare) {
    auto value = std::make_shared<int>(5);
    ManagedObject* handle = new ManagedSPtr<int>(value);
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_EQ(*static_cast<ManagedSPtr<int>*>(handle)->Get(), 5);
    delete handle;
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Logger, ConcurrentRecordsAreAllDelivered) {
    ScopedLogCapture capture(LogTrace);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) HLOG_DEBUG << "n" << i;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.Sink().Records().size(), 800u);
}
