// The notification bubble's HTML body as the shell shows it: paragraphs (with
// <p align=right>), bold runs, entities and one link per <a href>; other markup
// gives its text only, scripts and styles nothing. Parsed by libxml2's HTML parser
// with recovery, no network and no error output.
//
// Bounded: at most kMaxBubbleText characters of text and kMaxBubbleLinks links are
// kept; the rest of a longer body is dropped.
#pragma once

#include <string>
#include <vector>

namespace plat {

constexpr size_t kMaxBubbleText = 4096;
constexpr size_t kMaxBubbleLinks = 16;

struct BubbleRun {
    std::u16string text;
    bool bold = false;
    int link = -1;  // index into BubbleBody::links, -1 for none
};
struct BubbleParagraph {
    bool alignRight = false;
    std::vector<BubbleRun> runs;
};
struct BubbleBody {
    std::vector<BubbleParagraph> paragraphs;
    std::vector<std::u16string> links;  // hrefs, in document order
    std::u16string PlainText() const;    // paragraphs joined by line feeds
};

BubbleBody RenderBubbleHtml(const std::u16string& html);

}  // namespace plat
