// Engine interfaces: the fixed status and result numbers, the default
// operations, and dispatch through every face of the dispatcher.
#include <gtest/gtest.h>

#include "kavrolib/src/EngineInterfaces.h"

namespace {

// Pins each status and result constant to its fixed number, so a reordered enum fails here.
TEST(EngineTypes, StatusAndResultNumbersAreFixed)
{
    struct Case {
        int32_t value;
        int32_t expected;
    } cases[] = {
        {MA_STATUS_WARNING, -2},        {MA_STATUS_ERROR, -1},           {MA_STATUS_CONNECTING, 0},
        {MA_STATUS_CONNECTED, 1},       {MA_STATUS_DISCONNECTED, 2},     {MA_STATUS_SLEEP, 3},
        {MA_STATUS_LOGGED_IN, 4},       {MA_STATUS_NO_PEER, 5},          {MA_STATUS_DB_LOADED, 6},
        {MA_STATUS_SYNCHRONIZING, 8},   {MA_STATUS_SYNCHRONIZED, 9},     {MA_STATUS_FINISHED, 11},
        {MA_STATUS_PWD_REQUIRED, 12},   {MA_STATUS_WIPE_REQUESTED, 14},  {MA_STATUS_WIPE_DONE, 15},
        {MA_STATUS_EXIT_REQUESTED, 16}, {MSG_INTERFACE_RET_OK, 1000},    {MSG_INTERFACE_RET_FAILED, 1001},
        {MSG_INTERFACE_RET_NOT_FOUND, 1005}, {MSG_INTERFACE_RET_RETRY_LATER, 1012},
        {MSG_INTERFACE_RET_ALREADY_EXISTS, 1015}, {MSG_INTERFACE_RET_ENGINE_STOPPED, 1016},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.value);
    // Checked at compile time: both code types must be 4 bytes wide.
    static_assert(sizeof(MA_STATUC_CODE) == 4 && sizeof(MSG_INTERFACE_RET_CODE) == 4, "32-bit codes");
}

// Records which operation was reached, and through which object.
class RecordingDispatcher : public IMAEngineDispatcher {
public:
    // Text of the most recent recorded call; each recording override overwrites it.
    std::string last;

    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics*) override { last = "stats"; }
    // Records status, value and text length, e.g. WIPE_DONE, -3 and "Data was deleted" become
    // "status 15 -3 16".
    void OnStatusChange(const CDBFTItem*, MA_STATUC_CODE status, int value, const CRMString& text) override
    {
        last = "status " + std::to_string(status) + " " + std::to_string(value) + " " +
               std::to_string(text.GetLength());
    }
    int ConnectWireless(void*& connection, ULONGLONG id) override
    {
        // Writes this object into the out-parameter so the test can confirm it was set through the
        // reference.
        connection = this;
        last = "connect " + std::to_string(id);
        return 1;
    }
    int DisconnectWireless(ULONGLONG id) override
    {
        last = "disconnect " + std::to_string(id);
        return 1;
    }
    // The three OnNotify overloads return different codes, so each assertion also shows which
    // overload the call resolved to.
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem*, const _SNotifyData& data) override
    {
        last = "notify data " + std::to_string(data.kind);
        return MSG_INTERFACE_RET_OK;
    }
    MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>&) override
    {
        last = "notify list";
        return MSG_INTERFACE_RET_ALREADY_EXISTS;
    }
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem*) override
    {
        last = "notify item";
        return MSG_INTERFACE_RET_ENGINE_STOPPED;
    }
    // The other overrides return fixed values; SelectLogLevel adds one and SetMode echoes its
    // input, so a result proves the call reached this object.
    int IsServer() override { return 1; }
    unsigned GetExternalSocket() override { return 0xFFFFFFFFu; }
    void GetKavroUserData(_SKavroUserData& data) override { data.userName = u"user"; }
    IMAMailPIM* GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE type) override
    {
        last = "source " + std::to_string(type);
        return nullptr;
    }
    CRMOsThread* CreateEngineThread() override { return nullptr; }
    // The mask is stored in m_mask, so a Set followed by a Get returns the same value.
    unsigned GetClientModeMask() override { return m_mask; }
    void SetClientModeMask(unsigned mask) override { m_mask = mask; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}
    int Init(IPlugInManager*, IMAUIAccess*, const CRMString&, const CMAAccount*) override { return -6; }
    int Destroy() override { return 0; }
    int SetMode(int mode) override { return mode; }
    int ResetStatistics(const CDBFTItem*) override { return 0; }
    int GetLastStatisticsResetTime(const CDBFTItem*, SYSTEMTIME&) override { return 0; }
    unsigned SelectLogLevel(unsigned level) override { return level + 1; }
    CRMString FormatError(unsigned) override { return CRMString(u"x"); }
    int TryLogin(CDBFTItem*, CItemBase*) override { return 0; }
    int TryConnect() override { return 0; }

private:
    unsigned m_mask = 0;
};

// One object is used through the sink, UI-access, engine-sink, plug-in-manager and dispatcher
// pointers, and each call must reach either an override here or a base default.
TEST(EngineInterfaces, EveryFaceReachesTheImplementation)
{
    RecordingDispatcher d;
    IMAUISink* sink = &d;
    IMAUIAccess* ui = &d;
    IEngineSink* engine = &d;
    IPlugInManager* pm = &d;

    sink->OnStatusChange(nullptr, MA_STATUS_WIPE_DONE, -3, CRMString(u"Data was deleted"));
    EXPECT_EQ("status 15 -3 16", d.last);
    void* connection = nullptr;
    EXPECT_EQ(1, ui->ConnectWireless(connection, 42));
    EXPECT_EQ(&d, connection);
    EXPECT_EQ("connect 42", d.last);
    // IsConnectionBusy is not overridden, so 0 comes from the base implementation.
    EXPECT_EQ(0, ui->IsConnectionBusy());  // the default

    _SNotifyData data;
    data.kind = NOTIFY_KIND_WIPE_ACK_RECEIVED;
    EXPECT_EQ(MSG_INTERFACE_RET_OK, engine->OnNotify(nullptr, data));
    // The recorded kind pins NOTIFY_KIND_WIPE_ACK_RECEIVED to 2.
    EXPECT_EQ("notify data 2", d.last);
    CRMArray<CDBFTItem*, CDBFTItem*> items;
    EXPECT_EQ(MSG_INTERFACE_RET_ALREADY_EXISTS, engine->OnNotify(items));
    // The cast selects the single-item overload, whose return code tells it apart from the others.
    EXPECT_EQ(MSG_INTERFACE_RET_ENGINE_STOPPED, engine->OnNotify(static_cast<CDBFTItem*>(nullptr)));
    EXPECT_EQ("notify item", d.last);

    // GetTypeServer is not overridden either, so TYPE_SERVER_DEFAULT comes from the base.
    EXPECT_EQ(TYPE_SERVER_DEFAULT, pm->GetTypeServer());  // the default
    // An arbitrary type value is cast in and echoed back in the recorded text.
    EXPECT_EQ(nullptr, pm->GetDataSource(0, static_cast<MA_ACCOUNT_TYPE>(8)));
    EXPECT_EQ("source 8", d.last);
    pm->SetClientModeMask(6);
    EXPECT_EQ(6u, pm->GetClientModeMask());

    IMAEngineDispatcher* dispatcher = &d;
    // 3 becomes 4 through the level + 1 override, reached here via the dispatcher pointer.
    EXPECT_EQ(4u, dispatcher->SelectLogLevel(3));
    EXPECT_EQ(7, dispatcher->SetMode(7));
}

}  // namespace
