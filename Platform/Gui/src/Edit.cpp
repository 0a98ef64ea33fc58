// The "EDIT" control (see Edit.h).
#include "Platform/Gui/Edit.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/DeviceInput.h"
#include "Platform/Shell.h"

namespace plat {

namespace {

// Pixels between the client edge (or the one-pixel border when WS_BORDER is set) and the text
// area, on all four sides.
constexpr LONG kInset = 2;        // text inside the control's edge
// The drawn scroll bar's width, taken from the text area's right side only for a multi-line
// control with WS_VSCROLL.
constexpr LONG kScrollBarWidth = 6;
constexpr COLORREF kSelectionFill = RGB(160, 190, 230);

// UTF-16 surrogate halves: a high half followed by a low half is one character, and the caret
// moves and deletions below keep such a pair together.
bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// For u"ab\ncd" the lines are {0,2} and {3,5}, so position 3, just after the feed, starts the
// second line.
struct Line {
    size_t start;  // text positions; end excludes a line feed
    size_t end;
};

// Per-control state, made on WM_CREATE and erased on WM_DESTROY. The text is not kept here but
// read back through WindowText each time, so handlers re-snap caret and anchor to the current text
// before using them.
struct EditState {
    DWORD style = 0;
    bool readOnly = false;
    // Upper bound on the text length in UTF-16 units, checked by ReplaceSelection and changed by
    // EM_LIMITTEXT.
    DWORD limit = kEditDefaultLimit;
    HFONT font = nullptr;
    size_t anchor = 0;  // the selection is [min(anchor, caret), max(anchor, caret))
    size_t caret = 0;
    size_t firstLine = 0;  // multi-line: the top visible line
    LONG scrollX = 0;      // single-line: pixels scrolled to the left
    char16_t pendingHigh = 0;  // a typed high surrogate waiting for its low half
    // Created on first use by MeasureDc and deleted on WM_DESTROY.
    HDC measure = nullptr;     // a memory DC for measuring with the control's font
};

// Guards g_states, which maps each control's handle to its state; insertion, lookup and erasure
// each take the lock.
std::mutex g_mutex;
std::map<HWND, std::unique_ptr<EditState>> g_states;

// The state lives until WM_DESTROY on the control's own thread, the only thread
// that uses it, so the pointer stays valid after the lock is dropped.
EditState* StateOf(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_states.find(hwnd);
    return it == g_states.end() ? nullptr : it->second.get();
}

bool Multi(const EditState& s) { return (s.style & ES_MULTILINE) != 0; }

// What is drawn for text[from, to): the text, or one star per character.
std::u16string Shown(const EditState& s, const std::u16string& text, size_t from, size_t to)
{
    // Password mode counts a surrogate pair as one star, so u"a" followed by one pair (three
    // units) shows "**". A low half at from itself still gets a star because its high half lies
    // outside the range.
    if (!(s.style & ES_PASSWORD))
        return text.substr(from, to - from);
    std::u16string stars;
    for (size_t i = from; i < to; ++i) {
        if (IsLow(text[i]) && i > from && IsHigh(text[i - 1]))
            continue;
        stars.push_back(u'*');
    }
    return stars;
}

// The font is reselected on every call, so a WM_SETFONT applies to the next measurement without
// remaking the DC.
HDC MeasureDc(EditState& s)
{
    if (!s.measure)
        s.measure = CreateCompatibleDC(nullptr);
    SelectObject(s.measure, s.font);
    return s.measure;
}

LONG TextWidth(EditState& s, const std::u16string& shown)
{
    SIZE size{0, 0};
    GetTextExtentPoint32(MeasureDc(s), shown.c_str(), static_cast<INT>(shown.size()), &size);
    return size.cx;
}

LONG LineHeight(EditState& s)
{
    TEXTMETRIC tm{};
    // Falls back to 12 pixels when the metrics can't be read and never returns less than 1, so the
    // divisions by it in EnsureCaretVisible, Tap and Paint can't divide by zero.
    if (!GetTextMetrics(MeasureDc(s), &tm))
        return 12;
    return std::max<LONG>(1, tm.tmHeight + tm.tmExternalLeading);
}

// The text area: inside the edge and left of the scroll bar.
RECT TextArea(HWND hwnd, const EditState& s)
{
    RECT r{0, 0, 0, 0};
    GetClientRect(hwnd, &r);
    const LONG edge = kInset + ((s.style & WS_BORDER) ? 1 : 0);
    r.left += edge;
    r.top += edge;
    r.right -= edge;
    r.bottom -= edge;
    if (Multi(s) && (s.style & WS_VSCROLL))
        r.right -= kScrollBarWidth;
    // A control smaller than its insets yields an empty area instead of a negative width or
    // height.
    r.right = std::max(r.right, r.left);
    r.bottom = std::max(r.bottom, r.top);
    return r;
}

// One step left in UTF-16 units, or two when one step would land between a high and a low half; 0
// stays 0.
size_t PrevBoundary(const std::u16string& t, size_t pos)
{
    if (pos == 0)
        return 0;
    --pos;
    if (pos > 0 && IsLow(t[pos]) && IsHigh(t[pos - 1]))
        --pos;
    return pos;
}

// One step right, or two over a surrogate pair; at or past the end it returns the text size.
size_t NextBoundary(const std::u16string& t, size_t pos)
{
    if (pos >= t.size())
        return t.size();
    ++pos;
    if (pos < t.size() && IsLow(t[pos]) && IsHigh(t[pos - 1]))
        ++pos;
    return pos;
}

// Clamps pos into the text and, when it points at a pair's low half, moves it back to the pair's
// start, e.g. 1 in {high, low} becomes 0.
size_t SnapToBoundary(const std::u16string& t, size_t pos)
{
    pos = std::min(pos, t.size());
    if (pos > 0 && pos < t.size() && IsLow(t[pos]) && IsHigh(t[pos - 1]))
        --pos;
    return pos;
}

// Word-wrapped lines of a multi-line control (one line for a single-line one).
std::vector<Line> Lines(EditState& s, const std::u16string& text, LONG width)
{
    std::vector<Line> lines;
    if (!Multi(s)) {
        lines.push_back(Line{0, text.size()});
        return lines;
    }
    // Each pass handles one paragraph, the text up to the next line feed, and adds at least one
    // line, so an empty paragraph still gets an empty line.
    size_t start = 0;
    while (true) {
        const size_t feed = text.find(u'\n', start);
        const size_t paragraphEnd = feed == std::u16string::npos ? text.size() : feed;
        // Greedy wrapping of text[start, paragraphEnd).
        size_t lineStart = start;
        // Widens the line one character at a time while the shown prefix fits, noting the position
        // after the last space that fits. Example: if "ab c" fits but "ab cd" doesn't, fit is 4
        // and lastBreak 3, so the line is [0,3) and "cd" begins the next.
        do {
            size_t fit = lineStart;      // the longest prefix that fits
            size_t lastBreak = lineStart;  // after the last space that fits
            size_t pos = lineStart;
            while (pos < paragraphEnd) {
                const size_t next = NextBoundary(text, pos);
                if (TextWidth(s, Shown(s, text, lineStart, next)) > width)
                    break;
                pos = next;
                fit = pos;
                if (text[pos - 1] == u' ')
                    lastBreak = pos;
            }
            size_t end = fit;
            // Only a line cut short is adjusted: a break after a space beats a mid-word cut, and
            // when not one character fits the line takes one anyway, so the loop always advances.
            if (fit < paragraphEnd) {
                if (lastBreak > lineStart)
                    end = lastBreak;  // break after a space
                else if (fit == lineStart)
                    end = NextBoundary(text, lineStart);  // at least one character
            }
            lines.push_back(Line{lineStart, end});
            lineStart = end;
        } while (lineStart < paragraphEnd);
        if (feed == std::u16string::npos)
            break;
        start = feed + 1;  // a feed at the very end leaves an empty last line
    }
    if (lines.empty())
        lines.push_back(Line{0, 0});
    return lines;
}

// The line holding pos (the later one when pos ends one line and starts the next).
size_t LineOf(const std::vector<Line>& lines, size_t pos)
{
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].start <= pos)
            return i;
    }
    return 0;
}

// The position in a line nearest to x pixels from the line's left.
size_t PositionAt(EditState& s, const std::u16string& text, const Line& line, LONG x)
{
    // Starts at the line's start with distance |x| and tries each boundary up to line.end, keeping
    // the one whose shown prefix width is nearest x; ties keep the earlier position. Example:
    // prefix widths 0, 7 and 14 with x 9 pick the position at width 7.
    size_t best = line.start;
    LONG bestDistance = std::abs(x);
    // The pos > line.start test ends the loop when NextBoundary can no longer advance at the
    // text's end.
    for (size_t pos = NextBoundary(text, line.start); pos <= line.end && pos > line.start;
         pos = NextBoundary(text, pos)) {
        const LONG distance = std::abs(TextWidth(s, Shown(s, text, line.start, pos)) - x);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = pos;
        }
        if (pos == line.end)
            break;
    }
    return best;
}

// Scrolls so the caret is visible.
void EnsureCaretVisible(HWND hwnd, EditState& s)
{
    const std::u16string text = WindowText(hwnd);
    const RECT area = TextArea(hwnd, s);
    const LONG width = area.right - area.left;
    if (Multi(s)) {
        const std::vector<Line> lines = Lines(s, text, width);
        const size_t line = LineOf(lines, s.caret);
        const size_t visible =
            std::max<size_t>(1, static_cast<size_t>((area.bottom - area.top) / LineHeight(s)));
        if (line < s.firstLine)
            s.firstLine = line;
        else if (line >= s.firstLine + visible)
            s.firstLine = line + 1 - visible;
        // Keeps firstLine on an existing line after the text has shrunk.
        s.firstLine = std::min(s.firstLine, lines.size() - 1);
    } else {
        // Single-line: caretX is in text pixels and must fall within scrollX to scrollX + width -
        // 1. Example: width 100, caretX 150 and scrollX 0 give scrollX 51, putting the caret at x
        // 99.
        const LONG caretX = TextWidth(s, Shown(s, text, 0, s.caret));
        if (caretX - s.scrollX > width - 1)
            s.scrollX = caretX - width + 1;
        if (caretX < s.scrollX)
            s.scrollX = caretX;
        // Never scrolled past the text's end when it fits again.
        const LONG total = TextWidth(s, Shown(s, text, 0, text.size()));
        // When the text is narrower than the area, total - width + 1 is negative and the max
        // resets scrollX to 0.
        s.scrollX = std::max<LONG>(0, std::min(s.scrollX, total - width + 1));
    }
}

// Runs after every text change: scrolls to the caret, repaints, and sends the parent WM_COMMAND
// with EN_CHANGE, the control ID and the handle.
void Changed(HWND hwnd, EditState& s)
{
    EnsureCaretVisible(hwnd, s);
    InvalidateRect(hwnd, nullptr, true);
    if (HWND parent = GetParent(hwnd))
        SendMessage(parent, WM_COMMAND,
                    MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(hwnd)), EN_CHANGE),
                    reinterpret_cast<LPARAM>(hwnd));
}

// Runs after every caret move; unless extend is set the selection collapses onto the caret.
void Moved(HWND hwnd, EditState& s, bool extend = false)
{
    if (!extend)
        s.anchor = s.caret;
    EnsureCaretVisible(hwnd, s);
    InvalidateRect(hwnd, nullptr, true);
}

// Replaces the selection with insert when the limit allows it.
bool ReplaceSelection(HWND hwnd, EditState& s, const std::u16string& insert)
{
    if (s.readOnly)
        return false;
    std::u16string text = WindowText(hwnd);
    const size_t from = std::min(s.anchor, s.caret);
    const size_t to = std::max(s.anchor, s.caret);
    // The new length is the old size minus the selected units plus the inserted ones: 10 units
    // with 2 selected and 3 inserted gives 11, which is refused with a beep when the limit is 10.
    if (text.size() - (to - from) + insert.size() > s.limit) {
        MessageBeep(0);
        return false;
    }
    text.replace(from, to - from, insert);
    SetWindowText(hwnd, text.c_str());
    // The caret lands after the inserted text, with nothing selected.
    s.caret = s.anchor = from + insert.size();
    Changed(hwnd, s);
    return true;
}

void DeleteRange(HWND hwnd, EditState& s, size_t from, size_t to)
{
    // Read-only controls and empty ranges do nothing, so no EN_CHANGE is sent for them.
    if (s.readOnly || from >= to)
        return;
    std::u16string text = WindowText(hwnd);
    text.erase(from, to - from);
    SetWindowText(hwnd, text.c_str());
    s.caret = s.anchor = from;
    Changed(hwnd, s);
}

void TypeChar(HWND hwnd, EditState& s, char16_t c)
{
    const size_t from = std::min(s.anchor, s.caret);
    const size_t to = std::max(s.anchor, s.caret);
    // 8 is backspace: it deletes the selection, or else the character before the caret, a whole
    // surrogate pair if it is one.
    if (c == 8) {
        if (from != to)
            DeleteRange(hwnd, s, from, to);
        else
            DeleteRange(hwnd, s, PrevBoundary(WindowText(hwnd), s.caret), s.caret);
        return;
    }
    // 13 is Enter: a line feed in a multi-line control, nothing in a single-line one.
    if (c == 13) {
        if (Multi(s))
            ReplaceSelection(hwnd, s, u"\n");
        return;
    }
    // Other control characters and DEL are dropped.
    if (c < 32 || c == 127)
        return;
    if (IsHigh(c)) {
        s.pendingHigh = c;  // the pair goes in whole or not at all
        return;
    }
    // A low half with no high half waiting is dropped.
    if (IsLow(c)) {
        const char16_t high = s.pendingHigh;
        s.pendingHigh = 0;
        if (high)
            ReplaceSelection(hwnd, s, std::u16string{high, c});
        return;
    }
    // Any ordinary character discards a high half still waiting for its low half.
    s.pendingHigh = 0;
    ReplaceSelection(hwnd, s, std::u16string(1, c));
}

// The keys the control uses itself; the others go on to the parent.
bool UsesKey(const EditState& s, WPARAM vk)
{
    // Must match the keys KeyDown consumes, so their WM_KEYUP isn't forwarded either; Up, Down and
    // Return belong to the control only when it is multi-line.
    switch (vk) {
    case device::VK_BACK:
    case device::VK_LEFT:
    case device::VK_RIGHT:
    case device::VK_HOME:
    case device::VK_END:
    case device::VK_DELETE:
        return true;
    case device::VK_UP:
    case device::VK_DOWN:
    case device::VK_RETURN:
        return Multi(s);
    default:
        return false;
    }
}

// True when the control used the key.
bool KeyDown(HWND hwnd, EditState& s, WPARAM vk)
{
    const std::u16string text = WindowText(hwnd);
    // Snapped first so every move and deletion below starts from a character boundary of the
    // current text.
    s.caret = SnapToBoundary(text, s.caret);
    s.anchor = SnapToBoundary(text, s.anchor);
    const RECT area = TextArea(hwnd, s);
    switch (vk) {
    case device::VK_BACK:
        return true;  // WM_CHAR 8 does the work
    case device::VK_LEFT:
        // With a selection, Left collapses it to its left end instead of moving; Right below
        // collapses it to its right end.
        if (s.anchor != s.caret)
            s.caret = std::min(s.anchor, s.caret);
        else
            s.caret = PrevBoundary(text, s.caret);
        Moved(hwnd, s);
        return true;
    case device::VK_RIGHT:
        if (s.anchor != s.caret)
            s.caret = std::max(s.anchor, s.caret);
        else
            s.caret = NextBoundary(text, s.caret);
        Moved(hwnd, s);
        return true;
    case device::VK_HOME:
    case device::VK_END: {
        // Home and End go to the ends of the wrapped line holding the caret, which for a
        // single-line control is the whole text.
        const std::vector<Line> lines = Lines(s, text, area.right - area.left);
        const Line& line = lines[LineOf(lines, s.caret)];
        s.caret = vk == device::VK_HOME ? line.start : line.end;
        Moved(hwnd, s);
        return true;
    }
    case device::VK_UP:
    case device::VK_DOWN: {
        if (!Multi(s))
            return false;
        const std::vector<Line> lines = Lines(s, text, area.right - area.left);
        const size_t line = LineOf(lines, s.caret);
        const bool up = vk == device::VK_UP;
        // On the first or last line Up or Down is still consumed but does nothing.
        if ((up && line == 0) || (!up && line + 1 >= lines.size()))
            return true;
        // Keeps the caret's pixel column: x is the width from the line start to the caret, and
        // PositionAt picks the nearest position on the target line.
        const LONG x = TextWidth(s, Shown(s, text, lines[line].start, s.caret));
        s.caret = PositionAt(s, text, lines[up ? line - 1 : line + 1], x);
        Moved(hwnd, s);
        return true;
    }
    case device::VK_RETURN:
        return Multi(s);  // WM_CHAR 13 starts the new line
    case device::VK_DELETE:
        // Removes the selection, or else the character after the caret, counting a pair as one.
        if (s.anchor != s.caret)
            DeleteRange(hwnd, s, std::min(s.anchor, s.caret), std::max(s.anchor, s.caret));
        else
            DeleteRange(hwnd, s, s.caret, NextBoundary(text, s.caret));
        return true;
    default:
        return false;
    }
}

void Tap(HWND hwnd, EditState& s, LONG x, LONG y)
{
    // A tap focuses the control first, then places the caret with no selection.
    if (GetFocus() != hwnd)
        SetFocus(hwnd);
    const std::u16string text = WindowText(hwnd);
    const RECT area = TextArea(hwnd, s);
    const std::vector<Line> lines = Lines(s, text, area.right - area.left);
    size_t line = 0;
    if (Multi(s)) {
        const LONG row = std::max<LONG>(0, (y - area.top) / LineHeight(s));
        line = std::min(lines.size() - 1, s.firstLine + static_cast<size_t>(row));
    }
    // A single-line control turns the tap into text pixels by adding the horizontal scroll.
    const LONG offset = Multi(s) ? 0 : s.scrollX;
    s.caret = PositionAt(s, text, lines[line], x - area.left + offset);
    Moved(hwnd, s);
}

void Paint(HWND hwnd, EditState& s)
{
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc)
        return;
    RECT client{0, 0, 0, 0};
    GetClientRect(hwnd, &client);
    // A read-only or disabled control asks the parent with WM_CTLCOLORSTATIC instead of
    // WM_CTLCOLOREDIT.
    const bool asStatic = s.readOnly || !IsWindowEnabled(hwnd);
    // Defaults set before the parent's color message, which may change them in the DC.
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(255, 255, 255));
    HBRUSH brush = nullptr;
    if (HWND parent = GetParent(hwnd))
        brush = reinterpret_cast<HBRUSH>(SendMessage(parent,
                                                     asStatic ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT,
                                                     reinterpret_cast<WPARAM>(dc),
                                                     reinterpret_cast<LPARAM>(hwnd)));
    // Without a brush from the parent the background is white.
    FillRect(dc, &client, brush ? brush : GetStockObject(WHITE_BRUSH));
    // Reads back the text color the parent may have set by swapping in 0 and restoring what was
    // returned; the border, caret and text all use it.
    const COLORREF textColor = SetTextColor(dc, 0);
    SetTextColor(dc, textColor);
    if (s.style & WS_BORDER) {
        HPEN border = CreatePen(PS_SOLID, 1, textColor);
        HGDIOBJ oldPen = SelectObject(dc, border);
        HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
        Rectangle(dc, client.left, client.top, client.right, client.bottom);
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(border);
    }

    const std::u16string text = WindowText(hwnd);
    // Re-snapped because the text may have changed since caret and anchor were last set.
    s.caret = SnapToBoundary(text, s.caret);
    s.anchor = SnapToBoundary(text, s.anchor);
    const RECT area = TextArea(hwnd, s);
    const LONG lineHeight = LineHeight(s);
    const std::vector<Line> lines = Lines(s, text, area.right - area.left);
    // Keeps firstLine on an existing line when the text has shrunk since the last scroll.
    s.firstLine = std::min(s.firstLine, lines.size() - 1);
    const size_t selFrom = std::min(s.anchor, s.caret);
    const size_t selTo = std::max(s.anchor, s.caret);
    const bool focused = GetFocus() == hwnd;

    HGDIOBJ oldFont = SelectObject(dc, s.font);
    SetBkMode(dc, TRANSPARENT);
    HBRUSH selection = CreateSolidBrush(kSelectionFill);
    HPEN caretPen = CreatePen(PS_SOLID, 1, textColor);
    const size_t first = Multi(s) ? s.firstLine : 0;
    // Single-line text is centered vertically in the area; multi-line text starts at the top with
    // line firstLine.
    LONG y = Multi(s) ? area.top : area.top + std::max<LONG>(0, (area.bottom - area.top - lineHeight) / 2);
    // The x origin of the text; single-line text shifts left by scrollX, and the clipping below
    // hides what falls outside the area.
    const LONG left = area.left - (Multi(s) ? 0 : s.scrollX);
    // Draws lines from first until y passes the area's bottom.
    for (size_t i = first; i < lines.size() && y < area.bottom; ++i, y += lineHeight) {
        const Line& line = lines[i];
        const auto xOf = [&](size_t pos) { return left + TextWidth(s, Shown(s, text, line.start, pos)); };
        // A line gets a highlight where the selection overlaps it, from the later of the
        // selection's or line's start to the earlier of their ends, clamped to the area.
        if (selFrom < selTo && selFrom <= line.end && selTo > line.start) {
            RECT sel{std::max(area.left, xOf(std::max(selFrom, line.start))), y,
                     std::min(area.right, xOf(std::min(selTo, line.end))), std::min(area.bottom, y + lineHeight)};
            FillRect(dc, &sel, selection);
        }
        const std::u16string shown = Shown(s, text, line.start, line.end);
        if (!shown.empty()) {
            RECT clip{area.left, y, area.right, std::min(area.bottom, y + lineHeight)};
            ExtTextOut(dc, left, y, ETO_CLIPPED, &clip, shown.c_str(), static_cast<UINT>(shown.size()),
                       nullptr);
        }
        // The caret is drawn only with focus and on the line LineOf gives, so at a wrap point it
        // shows at the start of the later line; its x is clamped inside the area.
        const bool caretHere = LineOf(lines, s.caret) == i;
        if (focused && caretHere) {
            const LONG cx = std::min(area.right - 1, std::max(area.left, xOf(s.caret)));
            HGDIOBJ oldPen = SelectObject(dc, caretPen);
            MoveToEx(dc, cx, y, nullptr);
            LineTo(dc, cx, std::min(area.bottom, y + lineHeight));
            SelectObject(dc, oldPen);
        }
    }
    DeleteObject(caretPen);
    DeleteObject(selection);

    // A grey track right of the text area with a thumb sized to the share of lines that are
    // visible.
    if (Multi(s) && (s.style & WS_VSCROLL)) {
        RECT track{area.right, client.top, area.right + kScrollBarWidth, client.bottom};
        if (s.style & WS_BORDER) {
            track.top += 1;
            track.bottom -= 1;
        }
        HBRUSH trackBrush = CreateSolidBrush(RGB(220, 220, 220));
        FillRect(dc, &track, trackBrush);
        DeleteObject(trackBrush);
        const size_t visible = std::max<size_t>(1, static_cast<size_t>((area.bottom - area.top) / lineHeight));
        const LONG trackHeight = track.bottom - track.top;
        LONG thumbTop = track.top;
        LONG thumbHeight = trackHeight;
        // Example: a 100-pixel track with 5 of 20 lines visible gives a 25-pixel thumb, and
        // firstLine 15, the largest scroll, puts it at track.top + 75. When all lines fit, the
        // thumb fills the track.
        if (lines.size() > visible) {
            thumbHeight = std::max<LONG>(4, static_cast<LONG>(trackHeight * visible / lines.size()));
            thumbTop = track.top + static_cast<LONG>((trackHeight - thumbHeight) * s.firstLine /
                                                     (lines.size() - visible));
        }
        RECT thumb{track.left + 1, thumbTop, track.right - 1, thumbTop + thumbHeight};
        HBRUSH thumbBrush = CreateSolidBrush(RGB(120, 120, 120));
        FillRect(dc, &thumb, thumbBrush);
        DeleteObject(thumbBrush);
    }
    SelectObject(dc, oldFont);
    EndPaint(hwnd, &ps);
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The state is made here, so messages before WM_CREATE or after WM_DESTROY reach DefWindowProc
    // through the null check below. The style is read once, and the font starts as the system
    // font.
    if (message == WM_CREATE) {
        auto state = std::make_unique<EditState>();
        state->style = GetWindowStyle(hwnd);
        state->readOnly = (state->style & ES_READONLY) != 0;
        state->font = GetStockObject(SYSTEM_FONT);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_states[hwnd] = std::move(state);
        return 0;
    }
    EditState* s = StateOf(hwnd);
    if (!s)
        return DefWindowProc(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_DESTROY: {
        // The measuring DC is released before the state is erased; s is not used after the erase.
        if (s->measure)
            DeleteDC(s->measure);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_states.erase(hwnd);
        return 0;
    }
    case WM_PAINT:
        Paint(hwnd, *s);
        return 0;
    case WM_SETTEXT: {
        // Replaces the text, clears selection and scrolling and sends EN_CHANGE; a null text
        // empties the control, and the limit isn't checked here.
        SetWindowText(hwnd, lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"");
        s->caret = s->anchor = 0;
        s->firstLine = 0;
        s->scrollX = 0;
        Changed(hwnd, *s);
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        const INT count = static_cast<INT>(wParam);
        return GetWindowText(hwnd, buffer, count);
    }
    case WM_SETFONT:
        // A null font handle brings back the system font; a nonzero lParam asks for a repaint.
        s->font = wParam ? reinterpret_cast<HFONT>(wParam) : GetStockObject(SYSTEM_FONT);
        EnsureCaretVisible(hwnd, *s);
        if (lParam)
            InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(s->font);
    case WM_CHAR:
        TypeChar(hwnd, *s, static_cast<char16_t>(wParam));
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        // Keys the control doesn't use, down or up, go to the parent, and its result is returned.
        if (message == WM_KEYDOWN ? KeyDown(hwnd, *s, wParam) : UsesKey(*s, wParam))
            return 0;
        if (HWND parent = GetParent(hwnd))
            return SendMessage(parent, message, wParam, lParam);
        return 0;
    case WM_LBUTTONDOWN:
        // The coordinates go through int16_t so points left of or above the control come out
        // negative.
        Tap(hwnd, *s, static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam))),
            static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam))));
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_SIZE:
        EnsureCaretVisible(hwnd, *s);
        InvalidateRect(hwnd, nullptr, true);
        return 0;
    case EM_GETSEL: {
        // Reports the ordered selection through optional DWORD pointers and also returns both ends
        // packed 16 bits each, clamped to 0xFFFF.
        const DWORD from = static_cast<DWORD>(std::min(s->anchor, s->caret));
        const DWORD to = static_cast<DWORD>(std::max(s->anchor, s->caret));
        if (wParam)
            *reinterpret_cast<DWORD*>(wParam) = from;
        if (lParam)
            *reinterpret_cast<DWORD*>(lParam) = to;
        return static_cast<LRESULT>(MAKELPARAM(static_cast<WORD>(std::min<DWORD>(from, 0xFFFF)),
                                               static_cast<WORD>(std::min<DWORD>(to, 0xFFFF))));
    }
    case EM_SETSEL: {
        const std::u16string text = WindowText(hwnd);
        const auto start = static_cast<INT>(wParam);
        const auto end = static_cast<INT>(lParam);
        // start -1 clears the selection. Otherwise a negative start becomes 0 and a negative end
        // means the text's end, both snapped to pair starts; the caret goes to end, so end below
        // start leaves the caret at the left.
        if (start == -1) {
            s->anchor = s->caret;  // no selection, the caret stays
        } else {
            s->anchor = SnapToBoundary(text, static_cast<size_t>(std::max(0, start)));
            s->caret = end < 0 ? text.size() : SnapToBoundary(text, static_cast<size_t>(end));
        }
        // extend keeps the anchor just set.
        Moved(hwnd, *s, true);
        return 0;
    }
    case EM_LIMITTEXT:
        // 0 means the maximum, and larger requests are capped at it; a text already longer is not
        // cut.
        s->limit = wParam == 0 ? kEditMaximumLimit
                               : static_cast<DWORD>(std::min<WPARAM>(wParam, kEditMaximumLimit));
        return 0;
    case EM_GETLIMITTEXT:
        return s->limit;
    case EM_SETREADONLY:
        s->readOnly = wParam != 0;
        InvalidateRect(hwnd, nullptr, true);
        return TRUE;
    case EM_GETLINECOUNT: {
        const RECT area = TextArea(hwnd, *s);
        // Counts the wrapped lines at the current width.
        return static_cast<LRESULT>(Lines(*s, WindowText(hwnd), area.right - area.left).size());
    }
    case EM_GETFIRSTVISIBLELINE:
        return Multi(*s) ? static_cast<LRESULT>(s->firstLine) : 0;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

}  // namespace

bool RegisterControlClasses()
{
    // Registers once per process; every later call returns the first attempt's result, even a
    // failure.
    static const bool registered = [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = EditProc;
        wc.lpszClassName = u"EDIT";
        return RegisterClass(&wc) != 0;
    }();
    return registered;
}

}  // namespace plat
