// Message boxes of other processes reach the screen through the device's journal.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/DeviceRoot.h"
#include "Platform/Gui/JournalBoxes.h"
#include "Platform/Journal.h"
#include "Platform/Shell.h"
#include "UiDriver.h"

using namespace plat;
using kavro::test::UiDriver;

namespace {

// A pid different from this process's, so lines carrying it count as another process's.
const int kOtherPid = getpid() + 1;

// A journal line as the writer makes it, as if written by process pid.
std::string LineOf(int pid, const char* kind, const char* caption, const char* text)
{
    JournalEvent e(kind);
    if (caption)
        e.Text("caption", caption);
    if (text)
        e.Text("text", text);
    // The writer stamps this process's pid. The text "pid":<own pid>, with its trailing comma is
    // replaced, and the EXPECT reports if the writer's format no longer matches.
    std::string line = e.Line();
    const std::string mine = "\"pid\":" + std::to_string(getpid()) + ",";
    const size_t at = line.find(mine);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos)
        line.replace(at, mine.size(), "\"pid\":" + std::to_string(pid) + ",");
    // The newline matters because the follower takes only complete lines.
    return line + "\n";
}

std::string Box(const char* caption, const char* text)
{
    return LineOf(kOtherPid, kSystemMessageBoxKind, caption, text);
}

class JournalBoxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets an empty device root named by the pid. Any shown box is global state, so
        // it is dismissed both before and after.
        m_dir = std::filesystem::temp_directory_path() / ("kavro-journalboxes-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        SetDeviceRoot(m_dir.string());
        DismissSystemMessageBox();
    }
    void TearDown() override
    {
        DismissSystemMessageBox();
        SetDeviceRoot("");
        std::filesystem::remove_all(m_dir);
    }
    std::filesystem::path Journal() const { return m_dir / kJournalFileName; }
    // The stream is opened and closed on each call, so the bytes are on disk before the next Poll.
    void Append(const std::string& bytes) const
    {
        std::ofstream(Journal(), std::ios::app | std::ios::binary) << bytes;
    }
    std::filesystem::path m_dir;
};

TEST_F(JournalBoxes, TheNewestBoxOfAnotherProcessAmongTheNewLinesIsShown)
{
    const std::string tray = LineOf(kOtherPid, "tray", "x", "y");
    const std::string own = LineOf(getpid(), kSystemMessageBoxKind, "Mine", "own box");
    const std::string box = Box("Error", "No support for this yet.");
    struct Case {
        const char* name;
        std::string appended;
        int boxes;
        const char16_t* caption;  // nullptr: none shown
        const char16_t* text;
    } cases[] = {
        {"another process's box", box, 1, u"Error", u"No support for this yet."},
        {"this process's own box", own, 0, nullptr, nullptr},
        {"another kind", tray, 0, nullptr, nullptr},
        {"the newest of two", Box("First", "one") + Box("Second", "two"), 2, u"Second", u"two"},
        {"a box after a damaged line", "{\"kind\":\"messagebox\",\"pid\n" + box, 1, u"Error",
         u"No support for this yet."},
        {"a box without its text", LineOf(kOtherPid, kSystemMessageBoxKind, "Error", nullptr), 0,
         nullptr, nullptr},
        {"no JSON object at all", "[1,2]\n\n  \n", 0, nullptr, nullptr},
        {"UTF-8 text", Box("Fehler", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xA7"), 1, u"Fehler",
         u"Gr\u00FC\u00DFe \U0001F4E7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "Old" box is appended before the follower exists; the follower starts at the
        // journal's end, so it never counts it.
        Append(Box("Old", "journaled before the follower started"));
        JournalBoxFollower follower;
        DismissSystemMessageBox();
        Append(c.appended);
        // Poll returns how many boxes it read in new lines, but only the newest is shown. Boxes
        // from this process, boxes without text and non-object lines count as none, and a damaged
        // line does not stop the box after it.
        EXPECT_EQ(follower.Poll(), c.boxes);
        const SystemMessageBoxView v = CurrentSystemMessageBox();
        EXPECT_EQ(v.shown, c.caption != nullptr);
        if (c.caption) {
            EXPECT_EQ(v.caption, c.caption);
            EXPECT_EQ(v.text, c.text);
        }
        EXPECT_EQ(follower.Poll(), 0);  // each line is read once
    }
}

TEST_F(JournalBoxes, ALineStillBeingWrittenIsReadOnceWhole)
{
    JournalBoxFollower follower;
    const std::string box = Box("Error", "half and half");
    // Cuts at 1, the middle, and size - 1, which leaves only the newline missing; no part counts
    // until the line is complete.
    for (size_t cut : {size_t{1}, box.size() / 2, box.size() - 1}) {
        SCOPED_TRACE(cut);
        DismissSystemMessageBox();
        Append(box.substr(0, cut));
        EXPECT_EQ(follower.Poll(), 0);
        EXPECT_FALSE(CurrentSystemMessageBox().shown);
        Append(box.substr(cut));
        EXPECT_EQ(follower.Poll(), 1);
        EXPECT_EQ(CurrentSystemMessageBox().text, u"half and half");
    }
    // A line longer than any box is dropped to its end; the next line still counts.
    DismissSystemMessageBox();
    // A 300 KiB line without a newline gives nothing. Finishing it with another 300 KiB and a
    // newline drops the whole line, yet the box after it is read.
    Append(std::string(300 * 1024, 'x'));
    EXPECT_EQ(follower.Poll(), 0);
    Append(std::string(300 * 1024, 'x') + "\n" + Box("After", "the long line"));
    EXPECT_EQ(follower.Poll(), 1);
    EXPECT_EQ(CurrentSystemMessageBox().caption, u"After");
}

TEST_F(JournalBoxes, AReplacedJournalIsReadFromItsStartAndANewRootFromItsEnd)
{
    Append(Box("Old", "one") + Box("Old", "two"));
    JournalBoxFollower follower;
    // The journal is removed and rewritten shorter as a new file, and its box is counted, so it is
    // read from its start.
    std::filesystem::remove(Journal());
    Append(Box("New", "file"));  // shorter than the old one, another inode
    EXPECT_EQ(follower.Poll(), 1);
    EXPECT_EQ(CurrentSystemMessageBox().caption, u"New");

    DismissSystemMessageBox();
    const std::filesystem::path other = m_dir / "other";
    std::filesystem::create_directories(other);
    std::ofstream(other / kJournalFileName, std::ios::binary) << Box("Before", "the switch");
    // After the root changes, the follower starts at the new journal's end: "Before" is never
    // counted, and only "After" is.
    SetDeviceRoot(other.string());
    EXPECT_EQ(follower.Poll(), 0);
    std::ofstream(other / kJournalFileName, std::ios::app | std::ios::binary) << Box("After", "the switch");
    EXPECT_EQ(follower.Poll(), 1);
    EXPECT_EQ(CurrentSystemMessageBox().caption, u"After");
}

TEST_F(JournalBoxes, ABoxShownHereIsJournaledForTheOtherProcesses)
{
    // The box is written as one JSON line with kind, this pid and the fields; the caption and text
    // come back from jansson byte for byte as UTF-8, with the quotes intact, and no second line
    // follows.
    ShowSystemMessageBox(u"Error", u"Caf\u00E9 \"quoted\"");
    std::ifstream in(Journal(), std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    json_error_t error;
    json_t* root = json_loads(line.c_str(), 0, &error);
    ASSERT_NE(root, nullptr) << line;
    EXPECT_STREQ(json_string_value(json_object_get(root, "kind")), kSystemMessageBoxKind);
    EXPECT_EQ(json_integer_value(json_object_get(root, "pid")), getpid());
    const json_t* fields = json_object_get(root, "fields");
    EXPECT_STREQ(json_string_value(json_object_get(fields, "caption")), "Error");
    EXPECT_STREQ(json_string_value(json_object_get(fields, "text")), "Caf\xC3\xA9 \"quoted\"");
    json_decref(root);
    EXPECT_FALSE(std::getline(in, line));
}

// A bare message loop with no key translation, run as the UI driver's main function.
void QuietMain()
{
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0)
        DispatchMessage(&m);
}

TEST_F(JournalBoxes, ThePresenterShowsABoxAnotherProcessJournaledUntilOkIsTapped)
{
    UiDriver ui(QuietMain);
    ASSERT_TRUE(ui.WaitIdle());
    // The box comes from another pid, so only the presenter's follower can show it; the test then
    // finds all three texts and taps the middle of the OK rectangle to dismiss it.
    Append(Box("Error", "Not supported yet."));
    // The presenter polls the journal on its own thread; give it up to 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CurrentSystemMessageBox().shown && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CurrentSystemMessageBox().shown);
    EXPECT_TRUE(ui.FindText(u"Error"));
    EXPECT_TRUE(ui.FindText(u"Not supported yet."));
    EXPECT_TRUE(ui.FindText(u"OK"));
    const RECT ok = SystemMessageBoxOkRect();
    ui.Tap((ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
    EXPECT_FALSE(CurrentSystemMessageBox().shown);
    EXPECT_FALSE(ui.FindText(u"Not supported yet."));
}

}  // namespace
