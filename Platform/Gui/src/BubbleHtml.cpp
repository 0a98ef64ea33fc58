// The bubble body renderer (see Platform/Gui/BubbleHtml.h).
#include "Platform/Gui/BubbleHtml.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>

#include "Platform/CodePage.h"

namespace plat {

namespace {

// Collects the body during one depth-first walk; textUsed counts the UTF-16 units kept against
// kMaxBubbleText, and full stops both Text and Walk once the limit is reached.
struct Walker {
    BubbleBody body;
    size_t textUsed = 0;
    bool full = false;

    // Makes a paragraph on demand, so text that comes before any <p> still has one.
    BubbleParagraph& Current()
    {
        if (body.paragraphs.empty())
            body.paragraphs.emplace_back();
        return body.paragraphs.back();
    }
    // Reuses a trailing empty paragraph and only sets its alignment; for example, the empty
    // paragraph left after "</p>" takes alignRight from a following "<p align=right>", so no empty
    // paragraphs pile up.
    void NewParagraph(bool right)
    {
        if (!body.paragraphs.empty() && body.paragraphs.back().runs.empty()) {
            body.paragraphs.back().alignRight = right;
            return;
        }
        BubbleParagraph p;
        p.alignRight = right;
        body.paragraphs.push_back(p);
    }
    void Text(const char* utf8, bool bold, int link)
    {
        if (full || !utf8)
            return;
        std::u16string t = Utf8ToWide(utf8);
        // Runs of white space (line feeds of the source included) become one space.
        std::u16string collapsed;
        // For example, "a \n\t b" becomes "a b". Collapsing works within one text node only, so
        // neighbouring nodes can still join two spaces.
        for (char16_t c : t) {
            const bool space = c == u' ' || c == u'\n' || c == u'\r' || c == u'\t';
            if (space) {
                if (collapsed.empty() || collapsed.back() != u' ')
                    collapsed.push_back(u' ');
            } else {
                collapsed.push_back(c == 0xA0 ? u' ' : c);  // &nbsp;
            }
        }
        // Leading space in a paragraph is dropped.
        if (collapsed.empty() || (collapsed == u" " && Current().runs.empty()))
            return;
        // For example, with 4090 units used and a 10-unit string, it is cut to 6 units and full is
        // set.
        if (textUsed + collapsed.size() > kMaxBubbleText) {
            collapsed.resize(kMaxBubbleText - textUsed);
            full = true;
        }
        textUsed += collapsed.size();
        BubbleParagraph& p = Current();
        // Consecutive text with the same bold and link joins one run.
        if (!p.runs.empty() && p.runs.back().bold == bold && p.runs.back().link == link)
            p.runs.back().text += collapsed;
        else
            p.runs.push_back(BubbleRun{collapsed, bold, link});
    }
    void Walk(xmlNodePtr node, bool bold, int link, int depth)
    {
        for (xmlNodePtr n = node; n && !full; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                Text(reinterpret_cast<const char*>(n->content), bold, link);
                continue;
            }
            // Elements nested deeper than 200 are skipped, which bounds the recursion; text nodes
            // at that depth are still kept.
            if (n->type != XML_ELEMENT_NODE || depth > 200)
                continue;
            const char* name = reinterpret_cast<const char*>(n->name);
            // The whole subtree is skipped, so none of its text appears.
            if (!strcasecmp(name, "script") || !strcasecmp(name, "style") ||
                !strcasecmp(name, "head"))
                continue;
            bool childBold = bold;
            int childLink = link;
            if (!strcasecmp(name, "b") || !strcasecmp(name, "strong"))
                childBold = true;
            // A paragraph is opened before the children and another after them, so text following
            // a </p> starts a fresh left-aligned paragraph.
            if (!strcasecmp(name, "p") || !strcasecmp(name, "div")) {
                bool right = false;
                if (xmlChar* align = xmlGetProp(n, BAD_CAST "align")) {
                    right = !strcasecmp(reinterpret_cast<const char*>(align), "right");
                    xmlFree(align);
                }
                NewParagraph(right);
            }
            if (!strcasecmp(name, "br"))
                NewParagraph(false);
            // An <a> past the link limit, or one without href, keeps the enclosing link for its
            // text.
            if (!strcasecmp(name, "a") && body.links.size() < kMaxBubbleLinks) {
                if (xmlChar* href = xmlGetProp(n, BAD_CAST "href")) {
                    body.links.push_back(Utf8ToWide(reinterpret_cast<const char*>(href)));
                    childLink = static_cast<int>(body.links.size()) - 1;
                    xmlFree(href);
                }
            }
            Walk(n->children, childBold, childLink, depth + 1);
            if (!strcasecmp(name, "p") || !strcasecmp(name, "div"))
                NewParagraph(false);
        }
    }
};

}  // namespace

// Empty paragraphs are skipped; runs are joined with no separator.
std::u16string BubbleBody::PlainText() const
{
    std::u16string out;
    for (const BubbleParagraph& p : paragraphs) {
        if (p.runs.empty())
            continue;
        if (!out.empty())
            out += u'\n';
        for (const BubbleRun& r : p.runs)
            out += r.text;
    }
    return out;
}

BubbleBody RenderBubbleHtml(const std::u16string& html)
{
    Walker w;
    const std::string utf8 = WideToUtf8(html);
    // An empty body returns at once, with no parse.
    if (utf8.empty())
        return w.body;
    htmlDocPtr doc = htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                        HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS);
    if (!doc)
        return w.body;
    w.Walk(xmlDocGetRootElement(doc), false, -1, 0);
    xmlFreeDoc(doc);
    // Removes the empty paragraphs that the open and close of p/div and br left behind, above all
    // at the end.
    std::erase_if(w.body.paragraphs, [](const BubbleParagraph& p) { return p.runs.empty(); });
    return w.body;
}

}  // namespace plat
