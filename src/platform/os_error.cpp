#include "platform/os_error.h"

#if defined(_WIN32)
#include "platform/windows_api.h"
#else
#include <string.h>
#endif

namespace morv::platform {

namespace {

std::string without_line_breaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

#if !defined(_WIN32)
// strerror_r comes in two forms: GNU's returns the text (perhaps a static
// string, leaving the buffer untouched), XSI's (musl, macOS, the BSDs) fills
// the buffer and returns 0. Overloading on the result takes whichever the C
// library declares.
[[maybe_unused]] const char* strerror_r_text(const char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* strerror_r_text(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
#endif

}  // namespace

std::string os_error_text(int code) {
#if defined(_WIN32)
    wchar_t* wide = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (length > 0 && wide != nullptr) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
        }
    }
    if (wide != nullptr) LocalFree(wide);
    if (text.empty()) text = "Unknown error " + std::to_string(code);
    return without_line_breaks(std::move(text));
#else
    char buffer[256] = {};
    const char* text = strerror_r_text(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return without_line_breaks(text);
#endif
}

}  // namespace morv::platform
