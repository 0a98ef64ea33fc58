// Helpers for the logger tests: a scratch directory, a virtual clock set to a chosen
// local time, and the lines of a UTF-16LE log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/Time.h"

namespace logtest {

inline ULONGLONG FileTimeOf(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    FILETIME ft{};
    EXPECT_TRUE(plat::SystemTimeToFileTime(&st, &ft));
    return FileTimeToU64(ft);
}

// The log as text (UTF-16LE, no byte-order mark).
inline std::u16string ReadLog(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(b.size() % 2, 0u) << path;
    std::u16string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
    return out;
}

// Lines with their "\r\n" removed; text after the last line end is a last line.
inline std::vector<std::u16string> SplitLines(const std::u16string& text)
{
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u"\r\n", start);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

inline std::string Narrow(const std::u16string& s)
{
    return plat::WideToUtf8(s);
}

// A scratch directory, UTC as the local zone, and a virtual clock at a chosen time.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-log-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        const char* tz = std::getenv("TZ");
        m_oldTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        clock = std::make_unique<plat::VirtualClock>(1000, FileTimeOf(2024, 3, 5, 13, 7, 9, 45));
    }
    void TearDown() override
    {
        clock.reset();
        if (m_oldTz) ::setenv("TZ", m_oldTz->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Native(const std::string& name) const { return m_dir + "/" + name; }
    std::u16string Wide(const std::string& name) const { return plat::Utf8ToWide(Native(name)); }

    std::unique_ptr<plat::VirtualClock> clock;

private:
    std::string m_dir;
    std::optional<std::string> m_oldTz;
};

}  // namespace logtest
