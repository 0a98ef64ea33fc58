// Appointments changed by another process: the reports carry the times and the
// digest, and a change made while the messaging program is in front gets the
// organizer's intended busy status back.
#include "adapter_fixture.h"
#include "Items/Meeting.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceProfile.h"
#include "Platform/ForeignForeground.h"
#include "Platform/WindowTree.h"
#include "pim_fixture.h"
#include "store_helper.h"
#include "tests/tools/tool_runner.h"

namespace adaptertest {
namespace {

// Fixture that drives the handset tool, which changes the store from another process. Reports of
// those changes are awaited in m_sink. SetIntendedBusy and Busy work on appointments found by
// object id.
class PimProcess : public PimTest {
protected:
    void SetUp() override
    {
        PimTest::SetUp();
        // A default device profile is saved under m_root, the root that Handset passes to the
        // tool.
        ASSERT_TRUE(plat::SaveProfile(plat::DeviceProfile{}, (m_root / plat::kProfileFileName).string()));
    }
    tooltest::ToolResult Handset(std::vector<std::string> args)
    {
        // --root goes first, so every command a test passes runs against this test's root.
        args.insert(args.begin(), {"--root", m_root.string()});
        return tooltest::RunTool(KAVRO_TOOL_HANDSET, args);
    }
    void SetIntendedBusy(uint64_t oid, LONG status)
    {
        LPCWSTR names[1] = {u"Kavro:IntendedBusyStatus"};
        CEPROPID id = 0;
        // PIM_CREATE creates the named property if it is not yet defined, so the id is valid on a
        // fresh store.
        ASSERT_EQ(App()->GetIDsFromNames(1, names, CEVT_I4 | PIM_CREATE, &id), S_OK);
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        PoomRef<IItem> props;
        ASSERT_EQ(a->QueryInterface(IID_IItem, props.outVoid()), S_OK);
        CEPROPVAL v{};
        v.propid = id;
        v.val.lVal = status;
        // The intended status is stored beside the appointment's own busy status, and Save is
        // needed to keep it.
        ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
        ASSERT_EQ(props->Save(), S_OK);
    }
    LONG Busy(uint64_t oid)
    {
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        // Stays -1 if get_BusyStatus does not fill it in.
        LONG busy = -1;
        a->get_BusyStatus(&busy);
        return busy;
    }
};

TEST_F(PimProcess, AppointmentReportsCarryTimesAndDigest)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    ASSERT_NE(m_adapter->GetNotificationWindow(), nullptr);
    ASSERT_EQ(Handset({"add-appointment", "Subject=Review", "Start=2026-03-10T09:00", "End=2026-03-10T10:00"})
                  .exitCode,
              0);
    // The tool runs in another process, so its change arrives as a report that has to be awaited.
    ASSERT_TRUE(m_sink.WaitFor(1));
    const Received& added = m_sink.At(0);
    const uint64_t oid = added.descr.Local;
    EXPECT_EQ(added.descr.State, DB_STATE_ADD);
    EXPECT_EQ(added.descr.Type, ITEM_TYPE_CALENDAR);
    EXPECT_EQ(added.descr.Parent, POOM_CALENDAR_FOLDER_ID);
    // The restrict time is the appointment's start, in seconds since 1970.
    EXPECT_EQ(added.restrictTime, 1773133200u);  // 2026-03-10 09:00 UTC
    auto item = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
    ASSERT_TRUE(item);
    CItemDigest expected;
    ASSERT_EQ(item->GetDigest(expected), MESSAGE_ITEM_RET_OK);
    EXPECT_TRUE(added.hasDigest);
    // The reported digest must equal the one computed by reading the stored item.
    EXPECT_TRUE(added.digest == expected);

    ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "End=2026-03-10T11:30"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    EXPECT_EQ(m_sink.At(1).descr.State, DB_STATE_UPDATE);
    // Moving only the end leaves the restrict time at the unchanged start.
    EXPECT_EQ(m_sink.At(1).restrictTime, 1773133200u);

    ASSERT_EQ(Handset({"delete-appointment", std::to_string(oid)}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(3));
    EXPECT_EQ(m_sink.At(2).descr.State, DB_STATE_DELETE);
    // The delete report carries the same object id as the add report.
    EXPECT_EQ(m_sink.At(2).descr.Local, oid);
}

TEST_F(PimProcess, BusyStatusIsCorrectedOnlyWithTheMessagingProgramInFront)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(Handset({"add-appointment", "Subject=Meet", "Start=2026-03-10T09:00", "End=2026-03-10T10:00",
                       "BusyStatus=1"})
                  .exitCode,
              0);
    ASSERT_TRUE(m_sink.WaitFor(1));
    const uint64_t oid = m_sink.At(0).descr.Local;
    // The appointment now holds busy status 1 while the intended status is tentative; a correction
    // restores tentative.
    SetIntendedBusy(oid, olTentative);

    // Nothing in front: the user's busy stays.
    ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "BusyStatus=2"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    // With no window of the messaging program in front, the status set by the tool stands.
    EXPECT_EQ(Busy(oid), olBusy);

    // A "Dialog" titled otherwise: no correction.
    const std::u16string storeName(static_cast<const WCHAR*>(m_adapter->GetStoreName()));
    // A window counts as the messaging program only if its class is Inbox.MainWnd, or it is a
    // Dialog titled with the store name. A Dialog with any other title does not count.
    const struct {
        const char16_t* cls;
        std::u16string title;
        LONG busy;
    } rows[] = {
        {u"Dialog", u"Another dialog", olBusy},
        {u"Inbox.MainWnd", u"Messaging", olTentative},
        {u"Dialog", storeName, olTentative},
    };
    // Two reports so far, the add and the first change; each row waits for one more.
    size_t reports = 2;
    for (const auto& row : rows) {
        WNDCLASS wc{};
        wc.lpfnWndProc = DefWindowProc;
        wc.lpszClassName = row.cls;
        RegisterClass(&wc);
        HWND front = CreateWindow(row.cls, row.title.c_str(), WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
        ASSERT_NE(front, nullptr);
        // The window must be in front before the tool makes its change.
        ASSERT_TRUE(SetForegroundWindow(front));
        ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "BusyStatus=2"}).exitCode, 0);
        ASSERT_TRUE(m_sink.WaitFor(++reports));
        EXPECT_EQ(Busy(oid), row.busy) << std::string(row.title.begin(), row.title.end());
        // Each row's window is destroyed, so the next row's window is the only one put in front.
        DestroyWindow(front);
    }
}

// The tool's foreground command puts a window of another process in front. This process sees it as
// kForeignForegroundWindow, and "none" clears it.
TEST_F(PimProcess, BusyStatusCorrectionSeesTheForegroundWindowOfAnotherProcess)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(Handset({"add-appointment", "Subject=Meet", "Start=2026-03-10T09:00", "End=2026-03-10T10:00",
                       "BusyStatus=1"})
                  .exitCode,
              0);
    ASSERT_TRUE(m_sink.WaitFor(1));
    const uint64_t oid = m_sink.At(0).descr.Local;
    SetIntendedBusy(oid, olTentative);
    const std::string storeName = WideToUtf8(static_cast<const WCHAR*>(m_adapter->GetStoreName()));
    // Class names must match exactly; Inbox.MainWndX is not taken for the messaging program.
    const struct {
        std::vector<std::string> front;
        LONG busy;
    } rows[] = {
        {{"foreground", "none"}, olBusy},
        {{"foreground", "Dialog", "Another dialog"}, olBusy},
        {{"foreground", "Inbox.MainWnd", "Messaging"}, olTentative},
        {{"foreground", "Dialog", storeName}, olTentative},
        {{"foreground", "Inbox.MainWndX"}, olBusy},
    };
    // Only the add report has been seen, so the first row's change is report 2.
    size_t reports = 1;
    for (const auto& row : rows) {
        // Each row is traced by its title if it has one, otherwise by its class or "none".
        SCOPED_TRACE(row.front.size() > 2 ? row.front[2] : row.front[1]);
        ASSERT_EQ(Handset(row.front).exitCode, 0);
        ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "BusyStatus=2"}).exitCode, 0);
        ASSERT_TRUE(m_sink.WaitFor(++reports));
        EXPECT_EQ(Busy(oid), row.busy);
        // The foreign window as this process sees it.
        HWND front = GetForegroundWindow();
        // With "none" there is no foreign window, so whatever is in front is not the marker
        // handle.
        if (row.front[1] == "none") {
            EXPECT_NE(front, kForeignForegroundWindow);
        } else {
            EXPECT_EQ(front, kForeignForegroundWindow);
            EXPECT_EQ(WideToUtf8(WindowClassName(front)), row.front[1]);
            // A class given without a title reads back an empty title, and the foreign window has
            // no parent.
            EXPECT_EQ(WideToUtf8(WindowText(front)), row.front.size() > 2 ? row.front[2] : "");
            EXPECT_EQ(GetParent(front), nullptr);
        }
    }
    // A window of this process brought to the front ends the foreign one.
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = u"Local";
    RegisterClass(&wc);
    HWND mine = CreateWindow(u"Local", u"", WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Bringing a window of this process to the front replaces the foreign one, which must then
    // read as absent.
    ASSERT_TRUE(SetForegroundWindow(mine));
    EXPECT_EQ(GetForegroundWindow(), mine);
    EXPECT_FALSE(ForeignForeground().present);
    DestroyWindow(mine);
}

TEST_F(PimProcess, OccurrencesTheUserChangesAndDeletesReadAsExceptions)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    // A daily rule of five 09:00-09:15 occurrences from 2026-12-07. The 8th is deleted and the
    // 10th is moved to 11:00 with a new subject.
    const auto added = Handset({"add-appointment", "Subject=Standup", "Start=2026-12-07T09:00",
                                "End=2026-12-07T09:15", "Recurrence=daily", "Interval=1", "Occurrences=5",
                                "DeleteOccurrence=2026-12-08T09:00",
                                "ChangeOccurrence=2026-12-10T09:00;Subject=Standup (late);Start=2026-12-10T11:00"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    ASSERT_TRUE(m_sink.WaitFor(1));
    const uint64_t oid = m_sink.At(0).descr.Local;
    auto item = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
    ASSERT_TRUE(item);
    CRecurrence rule;
    item->GetRecurrence(rule);
    // Two exceptions: the deleted one first, then the changed one.
    ASSERT_EQ(rule.GetExceptions().GetSize(), 2);
    const CRecException& deleted = rule.GetExceptions()[0];
    const CRecException& changed = rule.GetExceptions()[1];
    // Kind 1 marks a deleted occurrence, which has no start of its own (year 0); kind 0 marks a
    // changed one.
    EXPECT_EQ(deleted.GetKind(), 1u);
    EXPECT_EQ(deleted.GetBaseDate().wDay, 8);
    EXPECT_EQ(deleted.GetBaseDate().wHour, 9);
    EXPECT_EQ(deleted.GetExStart().wYear, 0);
    EXPECT_EQ(changed.GetKind(), 0u);
    // The base date keeps the occurrence's original 09:00 on the 10th. ExStart and ExEnd hold the
    // new 11:00-11:15, which keeps the 15-minute length.
    EXPECT_EQ(changed.GetBaseDate().wDay, 10);
    EXPECT_EQ(changed.GetBaseDate().wHour, 9);
    EXPECT_EQ(changed.GetExStart().wDay, 10);
    EXPECT_EQ(changed.GetExStart().wHour, 11);
    EXPECT_EQ(changed.GetExEnd().wHour, 11);
    EXPECT_EQ(changed.GetExEnd().wMinute, 15);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(changed.GetText())), u"Standup (late)");
    // A bad field inside ChangeOccurrence is refused.
    EXPECT_EQ(Handset({"change-appointment", std::to_string(oid), "ChangeOccurrence=2026-12-11T09:00;Color=red"})
                  .exitCode,
              2);
}

// The value of "key: value" in the tool's text output.
std::string Field(const std::string& out, const std::string& key)
{
    // Returns empty when the key is absent. The value runs to the next newline; with no newline,
    // npos minus from is larger than what remains, so substr takes the rest of the output.
    const size_t at = out.find(key + ": ");
    if (at == std::string::npos)
        return {};
    const size_t from = at + key.size() + 2;
    return out.substr(from, out.find('\n', from) - from);
}

std::string Unhexed(const std::string& hex)
{
    std::string out;
    // Each two characters form one byte in base 16, so "0a1f" becomes 0x0a and 0x1f; a trailing
    // odd character is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Checks both orders: the request sent before or after the engine has fetched its appointment. In
// either order the request report must follow the appointment.
TEST_F(PimProcess, MeetingRequestSentFromTheHandsetWaitsForItsAppointment)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    struct Row {
        const char* name;
        bool fetchedFirst;  // the engine took the appointment (with its id) before the request was sent
    };
    const Row rows[] = {{"request before the appointment reached the engine", false},
                        {"request after", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reports from the previous row are cleared, so counts start again from zero.
        m_sink.Clear();
        const auto added = Handset({"add-appointment", "Subject=Planning", "Start=2026-03-12T09:00",
                                    "End=2026-03-12T10:00", "Attendee=Bob <bob@example.com>",
                                    "Attendee=Carl <carl@example.com>;optional"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        ASSERT_TRUE(m_sink.WaitFor(1));
        const uint64_t oid = m_sink.At(0).descr.Local;
        ASSERT_EQ(m_sink.At(0).descr.Type, ITEM_TYPE_CALENDAR);
        size_t before = 1;
        // The global object id is set directly and the item is read, so the engine takes the
        // appointment before the request is sent.
        if (row.fetchedFirst) {
            // The calendar program gave the meeting its id when the attendees were invited.
            PoomRef<IItem> props;
            Fetch(oid, IID_IItem, props);
            const unsigned char gid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xe0, 0x00, 0x42};
            CEPROPVAL v{};
            v.propid = PIMPR_GLOBAL_OBJECT_ID;
            v.val.blob.dwCount = sizeof gid;
            v.val.blob.lpb = const_cast<BYTE*>(gid);
            ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
            ASSERT_EQ(props->Save(), S_OK);
            ASSERT_NE(Read<CCalendar>(oid, ITEM_TYPE_CALENDAR), nullptr);
        }
        const auto sent = Handset({"send-meeting-request", std::to_string(oid)});
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        // The tool prints the request's entry id in hex; through MapiObjectId it becomes the
        // report's local id below.
        const std::string entryId = Unhexed(Field(sent.out, "entryid"));
        ASSERT_FALSE(entryId.empty()) << sent.out;
        if (!row.fetchedFirst) {
            // The id was made and saved on the appointment: a change report; the
            // request waits until the engine fetches the appointment.
            ASSERT_TRUE(m_sink.WaitFor(2));
            EXPECT_EQ(m_sink.At(1).descr.State, DB_STATE_UPDATE);
            before = 2;
            // This 500 ms wait must time out; a third report here would mean the request went out
            // before its appointment was fetched.
            m_sink.WaitFor(3, 500);
            EXPECT_EQ(m_sink.Count(), 2u) << "the request waits";
            // Reading the appointment is the fetch that releases the held request.
            ASSERT_NE(Read<CCalendar>(oid, ITEM_TYPE_CALENDAR), nullptr);
        }
        ASSERT_TRUE(m_sink.WaitFor(before + 1));
        const Received& r = m_sink.At(before);
        EXPECT_EQ(r.descr.Type, ITEM_TYPE_MEETING_REQUEST);
        EXPECT_EQ(r.descr.State, DB_STATE_ADD);
        mapi_TEntryid eid;
        eid.set(static_cast<ULONG>(entryId.size()), reinterpret_cast<const ENTRYID*>(entryId.data()));
        EXPECT_EQ(r.descr.Local, MapiObjectId(eid));
        // The request is reported in the outbox folder.
        EXPECT_EQ(r.descr.Parent, m_adapter->FolderIdOfKind(MAPI_FOLDER_OUTBOX));
        EXPECT_TRUE(r.hasDigest);
        if (row.fetchedFirst) {
            auto* request = dynamic_cast<CMeetingReq*>(r.content.get());
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(request->GetSummary())), u"Planning");
            const unsigned char* id = nullptr;
            const unsigned int length = request->GetGlobaObjectId(id);
            // The tool prints the global id as lowercase hex of the nine bytes set above, and the
            // request carries all nine.
            EXPECT_EQ(Field(sent.out, "globalid"), "040000008200e00042");
            EXPECT_EQ(length, 9u);
            EXPECT_EQ(request->GetAttendees().GetSize(), 2);
        }
        // No request stays queued once its report has been delivered.
        EXPECT_TRUE(m_adapter->m_MeetingQueue.Snapshot().empty());
        // A second request report within 300 ms would break the count below.
        m_sink.WaitFor(before + 2, 300);
        EXPECT_EQ(m_sink.Count(), before + 1);
    }
}

TEST_F(PimProcess, AnswerToARequestIsAResponseReport)
{
    TzScope tz("UTC");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    // A received request whose only attendee is the store's own account, added to the inbox.
    CMeetingReq request;
    request.SetSummary(u"Budget");
    request.SetStartDate(Date(2026, 6, 1, 13, 0));
    request.SetEndDate(Date(2026, 6, 1, 14, 0));
    const unsigned char gid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xe0, 0x00, 0x01, 0x02};
    request.SetGlobaObjectId(gid, sizeof gid);
    request.SetOrganizer(CRecipient(u"Ann", u"ann@example.com"));
    request.SetSender(CRecipient(u"Ann", u"ann@example.com"));
    CRecipientArray attendees;
    CRecipient owner(u"Kavro User", u"kavro.user@example.com", 1, 0);
    attendees.Add(owner);
    request.SetAttendees(attendees);
    request.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    request.SetDeliveryDate(Date(2026, 5, 20, 8, 0));
    CDBFTItem original;
    original.Descr.Type = ITEM_TYPE_MEETING_REQUEST;
    original.Descr.Parent = m_adapter->FolderIdOfKind(MAPI_FOLDER_INBOX);
    CDBFTItem* item = &original;
    // CommandAdd may swap item for a new one it allocates; only in that case is it owned and
    // deleted here.
    ASSERT_EQ(m_adapter->CommandAdd(item, &request), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CDBFTItem> added(item != &original ? item : nullptr);
    const auto* written = dynamic_cast<const MAPIItem*>(item);
    ASSERT_NE(written, nullptr);
    std::string hex;
    // The entry id is written as lowercase hex, the form the tool's respond command takes.
    for (ULONG i = 0; i < written->m_EntryID.size(); ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", written->m_EntryID.bytes()[i]);
        hex += b;
    }
    for (const char* answer : {"accept", "decline", "tentative"}) {
        SCOPED_TRACE(answer);
        m_sink.Clear();
        // Each answer gives its own response report, so the sink is cleared before each one.
        const auto r = Handset({"respond", hex, answer});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(m_sink.WaitFor(1));
        const Received& report = m_sink.At(0);
        EXPECT_EQ(report.descr.Type, ITEM_TYPE_MEETING_RESPONSE);
        EXPECT_EQ(report.descr.State, DB_STATE_ADD);
        auto* response = dynamic_cast<CMeetingResponse*>(report.content.get());
        ASSERT_NE(response, nullptr);
        const auto expected = std::string(answer) == "accept"    ? CMeetingResponse::RESPONSE_ACCEPTED
                              : std::string(answer) == "decline" ? CMeetingResponse::RESPONSE_DECLINED
                                                                  : CMeetingResponse::RESPONSE_TENTATIVE;
        EXPECT_EQ(response->GetResponseStatus(), expected);
        const unsigned char* id = nullptr;
        const unsigned int length = response->GetGlobaObjectId(id);
        // The response keeps the request's global id byte for byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), length),
                  std::string(reinterpret_cast<const char*>(gid), sizeof gid));
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(response->GetOrganizer().GetAddress())),
                  u"ann@example.com");
        // The organizer stays the request's organizer, and the sender becomes the account that
        // answers.
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(response->GetSender().GetAddress())),
                  u"kavro.user@example.com");
    }
    // Not a request: refused.
    EXPECT_EQ(Handset({"respond", "00", "accept"}).exitCode, 1);
    // An entry id that is not a request gives exit code 1; an answer other than the three gives 2.
    EXPECT_EQ(Handset({"respond", hex, "maybe"}).exitCode, 2);
}

}  // namespace
}  // namespace adaptertest
