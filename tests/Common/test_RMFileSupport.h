// Helpers shared by the file-family tests: a scratch directory per test and raw
// access to the bytes of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common/RMString.h"
#include "Platform/CodePage.h"

namespace rmfiletest {

// A fresh directory under the test temp directory, removed at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string tmpl = ::testing::TempDir() + "kavro-file-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = ::mkdtemp(buf.data());
        if (made) m_path = made;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    std::string Native(const std::string& name) const { return m_path + "/" + name; }
    // The same path as the system's text type.
    CRMString Name(const std::string& name) const
    {
        std::u16string w = plat::Utf8ToWide(Native(name));
        return CRMString(w.c_str(), static_cast<int>(w.size()));
    }

private:
    std::string m_path;
};

// UTF-8 of wide text, for messages and comparisons.
inline std::string Narrow16(const char16_t* text)
{
    return plat::WideToUtf8(text ? std::u16string_view(text) : std::u16string_view());
}

inline std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace rmfiletest
