// Any bytes as a bubble body (UTF-8 turned to UTF-16): the renderer must stay within
// its text and link bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/CodePage.h"
#include "Platform/Gui/BubbleHtml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::u16string html =
        plat::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    const plat::BubbleBody body = plat::RenderBubbleHtml(html);
    size_t text = 0;
    for (const auto& p : body.paragraphs)
        for (const auto& r : p.runs) {
            text += r.text.size();
            if (r.link >= static_cast<int>(body.links.size()))
                std::abort();
        }
    if (text > plat::kMaxBubbleText || body.links.size() > plat::kMaxBubbleLinks)
        std::abort();
    return 0;
}
