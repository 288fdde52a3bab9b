#pragma once

#include "Common/Export.h"

#include <string>

namespace Halvora {
namespace Common {

// Conversions between wide text (UTF-32 on Linux) and UTF-8. Invalid input is replaced by U+FFFD.
class HALVORA_COMMON_API StringUtility {
public:
    static std::string WstringToString(const std::wstring& text);
    static std::wstring StringToWstring(const std::string& text);
    static std::wstring CharPtrToWstring(const char* text);

    // "rtsp://user:pass@host/x" -> "rtsp://***:***@host/x"; addresses without credentials unchanged.
    static std::wstring HideRtspCreds(const std::wstring& url);
    static std::string HideRtspCreds(const std::string& url);
    // "rtsp://user:pass@host/x" -> "rtsp://user:***@host/x".
    static std::wstring HideRtspPassword(const std::wstring& url);
    static std::string HideRtspPassword(const std::string& url);

    static std::string ToLower(std::string text);
    static std::string Trim(const std::string& text);
};

}  // namespace Common
}  // namespace Halvora
