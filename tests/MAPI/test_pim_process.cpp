// Appointments changed by another process: the reports carry the times and the
// digest, and a change made while the messaging program is in front gets the
// organizer's intended busy status back.
#include "adapter_fixture.h"
#include "Platform/DeviceProfile.h"
#include "Platform/WindowTree.h"
#include "pim_fixture.h"
#include "tests/tools/tool_runner.h"

namespace adaptertest {
namespace {

class PimProcess : public PimTest {
protected:
    void SetUp() override
    {
        PimTest::SetUp();
        ASSERT_TRUE(plat::SaveProfile(plat::DeviceProfile{}, (m_root / plat::kProfileFileName).string()));
    }
    tooltest::ToolResult Handset(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--root", m_root.string()});
        return tooltest::RunTool(KAVRO_TOOL_HANDSET, args);
    }
    void SetIntendedBusy(uint64_t oid, LONG status)
    {
        LPCWSTR names[1] = {u"Kavro:IntendedBusyStatus"};
        CEPROPID id = 0;
        ASSERT_EQ(App()->GetIDsFromNames(1, names, CEVT_I4 | PIM_CREATE, &id), S_OK);
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
        PoomRef<IItem> props;
        ASSERT_EQ(a->QueryInterface(IID_IItem, props.outVoid()), S_OK);
        CEPROPVAL v{};
        v.propid = id;
        v.val.lVal = status;
        ASSERT_EQ(props->SetProps(0, 1, &v), S_OK);
        ASSERT_EQ(props->Save(), S_OK);
    }
    LONG Busy(uint64_t oid)
    {
        PoomRef<IAppointment> a;
        Fetch(oid, IID_IAppointment, a);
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
    ASSERT_TRUE(m_sink.WaitFor(1));
    const Received& added = m_sink.At(0);
    const uint64_t oid = added.descr.Local;
    EXPECT_EQ(added.descr.State, DB_STATE_ADD);
    EXPECT_EQ(added.descr.Type, ITEM_TYPE_CALENDAR);
    EXPECT_EQ(added.descr.Parent, POOM_CALENDAR_FOLDER_ID);
    EXPECT_EQ(added.restrictTime, 1773133200u);  // 2026-03-10 09:00 UTC
    auto item = Read<CCalendar>(oid, ITEM_TYPE_CALENDAR);
    ASSERT_TRUE(item);
    CItemDigest expected;
    ASSERT_EQ(item->GetDigest(expected), MESSAGE_ITEM_RET_OK);
    EXPECT_TRUE(added.hasDigest);
    EXPECT_TRUE(added.digest == expected);

    ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "End=2026-03-10T11:30"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    EXPECT_EQ(m_sink.At(1).descr.State, DB_STATE_UPDATE);
    EXPECT_EQ(m_sink.At(1).restrictTime, 1773133200u);

    ASSERT_EQ(Handset({"delete-appointment", std::to_string(oid)}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(3));
    EXPECT_EQ(m_sink.At(2).descr.State, DB_STATE_DELETE);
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
    SetIntendedBusy(oid, olTentative);

    // Nothing in front: the user's busy stays.
    ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "BusyStatus=2"}).exitCode, 0);
    ASSERT_TRUE(m_sink.WaitFor(2));
    EXPECT_EQ(Busy(oid), olBusy);

    // A "Dialog" titled otherwise: no correction.
    const std::u16string storeName(static_cast<const WCHAR*>(m_adapter->GetStoreName()));
    const struct {
        const char16_t* cls;
        std::u16string title;
        LONG busy;
    } rows[] = {
        {u"Dialog", u"Another dialog", olBusy},
        {u"Inbox.MainWnd", u"Messaging", olTentative},
        {u"Dialog", storeName, olTentative},
    };
    size_t reports = 2;
    for (const auto& row : rows) {
        WNDCLASS wc{};
        wc.lpfnWndProc = DefWindowProc;
        wc.lpszClassName = row.cls;
        RegisterClass(&wc);
        HWND front = CreateWindow(row.cls, row.title.c_str(), WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
        ASSERT_NE(front, nullptr);
        ASSERT_TRUE(SetForegroundWindow(front));
        ASSERT_EQ(Handset({"change-appointment", std::to_string(oid), "BusyStatus=2"}).exitCode, 0);
        ASSERT_TRUE(m_sink.WaitFor(++reports));
        EXPECT_EQ(Busy(oid), row.busy) << std::string(row.title.begin(), row.title.end());
        DestroyWindow(front);
    }
}

}  // namespace
}  // namespace adaptertest
