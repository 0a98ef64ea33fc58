// The screen framework's pure rules: layout choice, fonts once per layout, the image
// table, the modal box's limits and the list's selection algorithm (rows, taps,
// bands, check and choice lists, observer reports). The lists here have no window,
// so nothing is drawn.
#include <gtest/gtest.h>

#include <vector>

#include "Layouts.h"
#include "ListView.h"
#include "MessageBox.h"
#include "Platform/DeviceInput.h"
#include "Resources.h"

using namespace kavro;
namespace dev = plat::device;

namespace {

TEST(Layouts, ChoiceByScreenSize)
{
    struct Case {
        LONG w, h;
        int previous, expected;
    } cases[] = {
        {176, 220, 2, 0},   {240, 240, 2, 1},  {240, 320, 0, 2},  {240, 400, 2, 3},
        {320, 400, 2, 3},   {320, 240, 2, 4},  {320, 320, 2, 5},  {400, 240, 2, 6},
        {440, 240, 2, 7},   {480, 480, 2, 8},  {480, 640, 2, 9},  {480, 800, 2, 10},
        {640, 480, 2, 11},  {800, 480, 2, 12},
        {600, 1024, 9, 2},  // a width not in the table
        {240, 480, 4, 4},   // a listed width, unlisted height: the one before
        {480, 1000, 9, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseLayout(c.w, c.h, c.previous), c.expected) << c.w << "x" << c.h;
    // 320 x 240 first, then 240 x 480 keeps layout 4.
    int layout = ChooseLayout(320, 240, kStartLayout);
    EXPECT_EQ(ChooseLayout(240, 480, layout), 4);
}

TEST(Layouts, TableValuesByGroup)
{
    for (int i = 0; i < kLayoutCount; ++i) {
        const LAYOUT& l = g_Layouts[i];
        const bool small = i == 0 || i == 1 || i == 4 || i == 6 || i == 7;
        const bool large = i >= 8;
        EXPECT_EQ(l.iconWidth, small ? 26 : large ? 64 : 32) << i;
        EXPECT_EQ(l.iconHeight, l.iconWidth) << i;
        EXPECT_EQ(l.titleBarHeight, small ? 37 : large ? 99 : 58) << i;
        EXPECT_EQ(l.fontLarge, small ? 20 : !large ? 24 : (i == 9 || i == 10) ? 42 : 40) << i;
        EXPECT_EQ(l.fontNormal, large ? 27 : 15) << i;
        EXPECT_EQ(l.fontSmall, large ? 25 : 14) << i;
        EXPECT_EQ(std::u16string(l.faceName), u"Tahoma");
        EXPECT_EQ(l.background, plat::RGB(176, 224, 234));
        // The reference size is the layout's own screen size.
        EXPECT_EQ(ChooseLayout(l.referenceWidth, l.referenceHeight, -1), i);
    }
}

TEST(Layouts, FontsAreMadeOncePerLayout)
{
    LayoutFonts first, again;
    EXPECT_EQ(EnsureLayoutFonts(11, &first), 5);
    EXPECT_EQ(EnsureLayoutFonts(11, &again), 0);
    EXPECT_EQ(first.regular, again.regular);
    EXPECT_NE(g_Layouts[11].boldLarge, nullptr);
    EXPECT_EQ(g_Layouts[12].boldLarge, nullptr);  // only when that layout is used
}

TEST(Images, TableGivesOneIdPerSizeClassAndThePlaceholder)
{
    EXPECT_EQ(ImageResourceId(0, 0), 192u);
    EXPECT_EQ(ImageResourceId(0, 7), 192u);
    EXPECT_EQ(ImageResourceId(0, 8), 186u);
    EXPECT_EQ(ImageResourceId(0, 12), 186u);
    EXPECT_EQ(ImageResourceId(23, 2), kMissingImageResource);
    EXPECT_EQ(ImageResourceId(-1, 9), kMissingImageResource);
    std::vector<DWORD> ids = AllImageResourceIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no id twice
    EXPECT_EQ(ids.size(), 2u * kImageCount + 1);
}

TEST(MessageBoxLimits, CutAtAWholeCharacter)
{
    struct Case {
        std::u16string text;
        size_t limit;
        std::u16string expected;
    } cases[] = {
        {u"short", 30, u"short"},
        {std::u16string(40, u'a'), 30, std::u16string(30, u'a')},
        // A pair would straddle the limit: it goes whole.
        {std::u16string(29, u'a') + u"\U0001F600", 30, std::u16string(29, u'a')},
        {std::u16string(28, u'a') + u"\U0001F600", 30, std::u16string(28, u'a') + u"\U0001F600"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CutAtCharacter(c.text, c.limit), c.expected);
    CMessageBox box(nullptr, nullptr, 2);
    box.SetTitle(std::u16string(500, u'T'));
    box.SetText(std::u16string(5000, u'x'));
    box.SetSoftkey(0, 1, std::u16string(31, u'L'));
    EXPECT_EQ(box.Title().size(), kBoxTitleLimit);
    EXPECT_EQ(box.Text().size(), kBoxTextLimit);
    EXPECT_EQ(box.Label(0).size(), kBoxLabelLimit);
}

struct Recorder : IListObserver {
    std::vector<int> reports;
    void OnListSelection(CListView*, int id) override { reports.push_back(id); }
};

class Lists : public ::testing::Test {
protected:
    // Layout 2: 38-px rows; a list of n rows in a rectangle of height h.
    void Make(int n, LONG h, CListView::Kind kind = CListView::Plain)
    {
        m_list = std::make_unique<CListView>(nullptr, nullptr, &m_observer);
        m_list->SetKind(kind);
        for (int i = 1; i <= n; ++i) {
            LISTROW row;
            row.id = 100 + i;
            row.label = u"Row";
            m_list->AddRow(row);
        }
        m_list->SetRect(plat::RECT{0, 58, 240, 58 + h}, 2);
    }
    Recorder m_observer;
    std::unique_ptr<CListView> m_list;
};

TEST_F(Lists, UpOnRowOneOfFiveAllVisibleWrapsToFive)
{
    Make(5, 5 * 38);
    ASSERT_TRUE(m_list->AllFit());
    EXPECT_EQ(m_list->Key(dev::VK_UP), 105);
    EXPECT_EQ(m_list->Selected(), 5);
    EXPECT_EQ(m_list->FirstVisible(), 1);
    EXPECT_EQ(m_list->Key(dev::VK_DOWN), 101);  // Down on the last wraps to row 1
    EXPECT_EQ(m_list->Selected(), 1);
    EXPECT_EQ(m_observer.reports, (std::vector<int>{105, 101}));
    EXPECT_EQ(m_list->Key('A'), kNoRow);
    EXPECT_EQ(m_observer.reports.size(), 2u);  // no change, no report
}

TEST_F(Lists, OneRowDoesNotMove)
{
    Make(1, 200);
    EXPECT_EQ(m_list->Key(dev::VK_UP), 101);
    EXPECT_EQ(m_list->Key(dev::VK_DOWN), 101);
    EXPECT_EQ(m_list->Selected(), 1);
    EXPECT_TRUE(m_observer.reports.empty());
    Make(0, 200);
    EXPECT_EQ(m_list->Key(dev::VK_UP), kNoRow);
    EXPECT_EQ(m_list->Tap(5, 70), kNoRow);
}

TEST_F(Lists, TwelveRowsScrollByOneAndWrapToTheLastPage)
{
    // 200 px: 180 px between the bands = 4 rows of 38.
    Make(12, 200);
    ASSERT_FALSE(m_list->AllFit());
    ASSERT_EQ(m_list->VisibleRows(), 4);
    EXPECT_FALSE(m_list->UpArrowShown());
    EXPECT_TRUE(m_list->DownArrowShown());
    for (int i = 0; i < 3; ++i)
        m_list->Key(dev::VK_DOWN);
    EXPECT_EQ(m_list->Selected(), 4);
    EXPECT_EQ(m_list->FirstVisible(), 1);
    m_list->Key(dev::VK_DOWN);  // on the last visible row: the view scrolls by one
    EXPECT_EQ(m_list->Selected(), 5);
    EXPECT_EQ(m_list->FirstVisible(), 2);
    EXPECT_TRUE(m_list->UpArrowShown());
    m_list->Key(dev::VK_UP);
    m_list->Key(dev::VK_UP);
    m_list->Key(dev::VK_UP);
    EXPECT_EQ(m_list->Selected(), 2);
    EXPECT_EQ(m_list->FirstVisible(), 2);
    m_list->Key(dev::VK_UP);  // on the first visible row: scrolls up by one
    EXPECT_EQ(m_list->Selected(), 1);
    EXPECT_EQ(m_list->FirstVisible(), 1);
    m_list->Key(dev::VK_UP);  // wraps: the last page
    EXPECT_EQ(m_list->Selected(), 12);
    EXPECT_EQ(m_list->FirstVisible(), 9);
    EXPECT_FALSE(m_list->DownArrowShown());
    m_list->Key(dev::VK_DOWN);
    EXPECT_EQ(m_list->Selected(), 1);
    EXPECT_EQ(m_list->FirstVisible(), 1);
}

TEST_F(Lists, TapsOnRowsBandsAndBelowTheLastRow)
{
    Make(12, 200);  // list from y 58 to 258; bands 58-67 and 248-257
    struct Case {
        LONG y;
        int result;
        int selected;
    } cases[] = {
        {60, kNoRow, 12},       // top band: Up from row 1 wraps
        {250, kNoRow, 1},       // bottom band: Down from 12 wraps
        {68 + 38 + 5, 102, 2},  // second visible row
        {68, 101, 1},           // first visible row, first pixel
        {40, kNoRow, 1},        // above the list
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_list->Tap(10, c.y), c.result) << c.y;
        EXPECT_EQ(m_list->Selected(), c.selected) << c.y;
    }
    Make(3, 200);  // all fit: no bands
    EXPECT_EQ(m_list->Tap(10, 60), 101);
    EXPECT_EQ(m_list->Tap(10, 58 + 3 * 38 + 1), kNoRow);  // below the last row
    EXPECT_EQ(m_list->Tap(10, 58 + 2 * 38), 103);
}

TEST_F(Lists, CheckListsToggleChoiceListsMarkOneAlone)
{
    Make(3, 200, CListView::CheckList);
    m_list->Key(dev::VK_RETURN);
    m_list->Tap(10, 58 + 38 + 1);
    EXPECT_TRUE(m_list->Row(1).marked);
    EXPECT_TRUE(m_list->Row(2).marked);
    m_list->Tap(10, 58 + 38 + 1);
    EXPECT_FALSE(m_list->Row(2).marked);

    Make(3, 200, CListView::ChoiceList);
    m_list->Key(dev::VK_RETURN);
    EXPECT_TRUE(m_list->Row(1).marked);
    EXPECT_EQ(m_list->Tap(10, 58 + 2 * 38 + 1), 103);
    EXPECT_FALSE(m_list->Row(1).marked);
    EXPECT_TRUE(m_list->Row(3).marked);
    EXPECT_TRUE(m_list->Row(3).selected);
    EXPECT_FALSE(m_list->Row(1).selected);
    EXPECT_EQ(m_observer.reports.back(), 103);
}

}  // namespace
