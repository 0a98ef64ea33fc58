// The dispatcher: start-up paths, account and item notifications with their
// ownership, relays to the application, error texts and the small requests.
#include <gtest/gtest.h>

#include "EngineFakes.h"

using namespace enginetest;

namespace {

// Exercises the engine dispatcher through the EngineHarness fixture, with a fake plug-in manager,
// UI, account list and folder trees standing in for its collaborators. A test builds the
// dispatcher with CreateEngine and calls Init, or uses Start, which in client mode makes one
// engine controller per listed account Local. Engines do nothing until a test steps them with Run
// (and Connect), so folder trees appear and queued items are handed on at points the test picks.
// Checks read return codes, the log lines gathered since the previous NewLines call, and static
// counters such as CountedItem::alive and FakeFolderTree::s_resetDBTotal, which show who deleted
// item contents and how often a database was reset.
class DispatcherTest : public EngineHarness {};

// --- start-up --------------------------------------------------------------------------

TEST_F(DispatcherTest, InitRefusesMissingInterfaces)
{
    // Init checks both interface pointers first; each refusal returns -6, logs the bad parameter
    // and runs Destroy, which is why the same dispatcher can take a second Init straight away.
    dispatcher = static_cast<CMAEngineDispatcher*>(IMAEngineDispatcher::CreateEngine(log.get()));
    EXPECT_EQ(dispatcher->Init(nullptr, &ui, Dir(), nullptr), -6);
    EXPECT_TRUE(Has(NewLines(), "invalid parameter"));
    EXPECT_EQ(dispatcher->Init(&pm, nullptr, Dir(), nullptr), -6);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "invalid parameter"));
    EXPECT_TRUE(Has(lines, "Dispatcher initialization -6"));
    EXPECT_TRUE(Has(lines, "CMAEngineDispatcher::Destroy OK"));
    EXPECT_EQ(dispatcher->IsServer(), 0) << "Destroy forgot the plug-in manager";
}

// Each row breaks the account source in a different way, and every one must make Init return -11
// and leave the source with no sink, because the failed Init ends in Destroy.
TEST_F(DispatcherTest, InitFailuresOfTheAccountSource)
{
    // noSource means the manager offers no account list at all; init and children are what the
    // fake list returns from its Init and from GetChildren; line is the log text the row expects.
    struct Row {
        const char* name;
        bool noSource;
        MSG_INTERFACE_RET_CODE init;
        MSG_INTERFACE_RET_CODE children;
        const char* line;
    };
    const Row rows[] = {
        {"NoSource", true, MSG_INTERFACE_RET_OK, MSG_INTERFACE_RET_OK, "could not Init MAPI"},
        {"InitFails", false, MSG_INTERFACE_RET_STORE_ERROR, MSG_INTERFACE_RET_OK, "could not Init MAPI"},
        {"ChildrenFail", false, MSG_INTERFACE_RET_OK, MSG_INTERFACE_RET_STORE_ERROR, "GetChildrenDB failed, mret 1004"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake's results are set before Init, since Init calls the list during start-up; a
        // fresh dispatcher per row and Stop at the end keep the rows apart.
        list.SetInitResult(row.init);
        list.SetResult(FakePIM::kGetChildren, row.children);
        dispatcher = static_cast<CMAEngineDispatcher*>(IMAEngineDispatcher::CreateEngine(log.get()));
        dispatcher->SetFolderTreeFactory(FakeFolderTree::Factory);
        pm.accountList = row.noSource ? nullptr : &list;
        EXPECT_EQ(dispatcher->Init(&pm, &ui, Dir(), nullptr), -11);
        std::vector<std::string> lines = NewLines();
        EXPECT_TRUE(Has(lines, row.line));
        EXPECT_TRUE(Has(lines, "Dispatcher initialization -11"));
        EXPECT_EQ(list.Sink(), nullptr) << "Destroy cleared the sink";
        Stop();
    }
}

TEST_F(DispatcherTest, InitStopsAtTheFirstEngineThatCannotStart)
{
    // With nullRunnerFrom set to 1 the manager gives a thread only to the first engine, so the
    // second start fails with -36 and Destroy releases the single runner that was made, exactly
    // once.
    pm.nullRunnerFrom = 1;
    EXPECT_EQ(Start({1, 2, 3}), -36);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, "Failed to create thread"));
    EXPECT_TRUE(Has(lines, "Engines created -36"));
    EXPECT_EQ(dispatcher->GetEngineCount(), 0) << "Destroy removed the engine that started";
    ASSERT_EQ(pm.runners.size(), 1u);
    EXPECT_EQ(static_cast<ManualRunner*>(pm.runners[0])->Releases(), 1);
    // A start-up that rolls back must not reset any account database.
    EXPECT_EQ(FakeFolderTree::s_resetDBTotal, 0);
}

TEST_F(DispatcherTest, ARunnerStillRunningIsNotStartedAgain)
{
    // reuseRunner hands the second engine the same thread the first already runs; the dispatcher
    // counts that as a failed thread creation rather than starting it twice, and rolls back to no
    // engines.
    pm.manual = false;
    pm.reuseRunner = true;
    EXPECT_EQ(Start({1, 2}), -36);
    EXPECT_TRUE(Has(NewLines(), "Failed to create thread"));
    EXPECT_EQ(dispatcher->GetEngineCount(), 0);
}

TEST_F(DispatcherTest, RunnerThatFailsToStart)
{
    pm.manual = true;
    dispatcher = static_cast<CMAEngineDispatcher*>(IMAEngineDispatcher::CreateEngine(log.get()));
    dispatcher->SetFolderTreeFactory(FakeFolderTree::Factory);
    pm.accountList = &list;
    list.SetAccounts({});
    // An empty account list lets Init succeed with no engines, so the only engine here is the one
    // TryLogin tries to add.
    ASSERT_EQ(dispatcher->Init(&pm, &ui, Dir(), nullptr), 0);
    // The next runner refuses to start.
    CRMOsThread* r = pm.CreateEngineThread();
    // The test takes the next runner itself and marks it to fail; reuseRunner then makes TryLogin
    // receive that same runner.
    static_cast<ManualRunner*>(r)->failStart = true;
    pm.reuseRunner = true;
    // CountedItem counts live instances, so alive falling to zero after the -36 shows the failed
    // login path still deleted the login it was given.
    auto* login = new CountedItem();
    EXPECT_EQ(dispatcher->TryLogin(MakeDescr(ITEM_TYPE_ACCOUNT, 5), login), -36);
    EXPECT_EQ(CountedItem::alive, 0) << "account and login are taken on every path";
    EXPECT_EQ(static_cast<ManualRunner*>(r)->Releases(), 1);
    EXPECT_EQ(dispatcher->GetEngineCount(), 0);
}

TEST_F(DispatcherTest, ServerModeStartsOneEngineWithoutAccount)
{
    // In server mode Init starts exactly one engine with no account descriptor and never
    // initialises the account list, whatever accounts were passed.
    pm.server = 1;
    ASSERT_EQ(Start({1, 2}), 0);
    EXPECT_EQ(dispatcher->GetEngineCount(), 1);
    EXPECT_EQ(Ctrl(0)->GetAccDescr(), nullptr);
    EXPECT_EQ(list.InitCalls(), 0);
    pm.server = 0;
}

// --- account notifications -------------------------------------------------------------

struct AccountRow {
    const char* name;
    // The rows pair 1 with add, 2 with update and 3 with remove; 0 and 4 stand for any other
    // state, which changes nothing and returns OK.
    uint32_t state;
    uint64_t local;               // of the notified descriptor
    std::vector<uint64_t> start;  // engines before
    bool fatal;                   // the first engine is in EC_FATAL_ERROR
    // What the account source's Notify must return after forwarding to the dispatcher.
    MSG_INTERFACE_RET_CODE result;
    std::vector<uint64_t> after;  // engines afterwards, by account Local
    int resets;                   // ResetDB calls
    // Log texts that must appear; Has checks presence only, not order.
    std::vector<const char*> lines;
};

// The order in after matters: recreating a stopped engine removes it and appends the new one, so
// {77, 99} with 77 fatal becomes {99, 77}. An update or remove with UNDEFINED_KEY acts on the
// engine in EC_FATAL_ERROR; for 65535 the update logs the recreate but leaves no engine. Removal
// resets the account's database once.
const AccountRow kAccountRows[] = {
    {"AddNew", 1, 88, {77}, false, MSG_INTERFACE_RET_OK, {77, 88}, 0, {"adding account 88"}},
    {"AddExisting", 1, 77, {77}, false, MSG_INTERFACE_RET_ALREADY_EXISTS, {77}, 0, {"account 77 already exists"}},
    {"UpdateExisting", 2, 77, {77}, false, MSG_INTERFACE_RET_OK, {77}, 0, {"updating account 77"}},
    {"UpdateStoppedEngine", 2, 77, {77}, true, MSG_INTERFACE_RET_ENGINE_STOPPED, {77}, 0, {"updating account 77"}},
    {"UpdateMissing", 2, 88, {77}, false, MSG_INTERFACE_RET_NOT_FOUND, {77}, 0, {"account 88 does not exist"}},
    {"UpdateWithoutIdentityRecreatesStopped", 2, UNDEFINED_KEY, {77, 99}, true, MSG_INTERFACE_RET_OK, {99, 77}, 0,
     {"Need recreate engine (thread status=2) for account 77", "removing account: Engine release Ok ",
      "removing account: Engine deleted Ok ", "removing account: Engine RemoveAt Ok ", "CreateSingleEngine "}},
    {"UpdateWithoutIdentityServiceNotRecreated", 2, UNDEFINED_KEY, {65535}, true, MSG_INTERFACE_RET_OK, {}, 0,
     {"Need recreate engine (thread status=2) for account 65535"}},
    {"UpdateWithoutIdentityNoneStopped", 2, UNDEFINED_KEY, {77}, false, MSG_INTERFACE_RET_NOT_FOUND, {77}, 0, {}},
    {"RemoveExisting", 3, 77, {77, 99}, false, MSG_INTERFACE_RET_OK, {99}, 1,
     {"removing account 77", "removing account: Engine release Ok ", "removing account: Engine deleted Ok ",
      "removing account Ok"}},
    {"RemoveStoppedWithoutIdentity", 3, UNDEFINED_KEY, {77}, true, MSG_INTERFACE_RET_OK, {}, 1, {}},
    {"RemoveMissing", 3, 88, {77}, false, MSG_INTERFACE_RET_NOT_FOUND, {77}, 0, {"account 88 does not exist"}},
    {"OtherStateFound", 0, 77, {77}, false, MSG_INTERFACE_RET_OK, {77}, 0, {}},
    {"OtherStateMissing", 4, 88, {77}, false, MSG_INTERFACE_RET_OK, {77}, 0, {}},
};

class AccountNotifyTest : public EngineHarness, public ::testing::WithParamInterface<AccountRow> {};

TEST_P(AccountNotifyTest, Row)
{
    const AccountRow& row = GetParam();
    ASSERT_EQ(Start(row.start), 0);
    // Each engine runs once so its folder tree exists, giving removal a tree whose ResetDB calls
    // can be counted.
    for (size_t i = 0; i < row.start.size(); ++i)
        Run(Ctrl(i));  // folder trees made
    if (row.fatal)
        Ctrl(0)->SetState(EC_FATAL_ERROR);
    // Drops the start-up log lines so only those of the notification are checked below.
    NewLines();
    // Through the source, as the store adapter reports.
    EXPECT_EQ(list.Notify(MakeDescr(ITEM_TYPE_ACCOUNT, row.local, row.state)), row.result);
    std::vector<uint64_t> after;
    // Ctrl returns null past the last engine, which ends the loop.
    for (size_t i = 0; Ctrl(i); ++i)
        after.push_back(Ctrl(i)->GetAccountLocal());
    EXPECT_EQ(after, row.after);
    EXPECT_EQ(dispatcher->GetEngineCount(), static_cast<int>(row.after.size()));
    EXPECT_EQ(FakeFolderTree::s_resetDBTotal, row.resets);
    std::vector<std::string> lines = NewLines();
    for (const char* l : row.lines)
        EXPECT_TRUE(Has(lines, l)) << l;
}

// Naming each case by its name field makes a failing row readable in the test output.
INSTANTIATE_TEST_SUITE_P(Rows, AccountNotifyTest, ::testing::ValuesIn(kAccountRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, NullNotificationsFail)
{
    ASSERT_EQ(Start({77}), 0);
    // Both notify forms refuse a null item with MSG_INTERFACE_RET_FAILED.
    EXPECT_EQ(dispatcher->OnNotify(static_cast<CDBFTItem*>(nullptr)), MSG_INTERFACE_RET_FAILED);
    EXPECT_EQ(dispatcher->OnNotify(nullptr, _SNotifyData{}), MSG_INTERFACE_RET_FAILED);
}

// --- item notifications ----------------------------------------------------------------

TEST_F(DispatcherTest, ItemOfferedToSeveralEnginesCarriesItsItemOnlyOnce)
{
    // Engines 1 and 3 recognise the item, engine 2 does not.
    ASSERT_EQ(Start({1, 2, 3}, [](FakeFolderTree& t) { t.isOwn = [](CDBFTItem*) { return true; }; }), 0);
    for (size_t i = 0; i < 3; ++i)
        Run(Ctrl(i));
    // Ctrl(1) is the second engine, so one refusing tree sits between two that claim the item.
    Tree(Ctrl(1))->isOwn = [](CDBFTItem*) { return false; };
    auto* item = MakeDescr(ITEM_TYPE_MAIL, 500, 1, 10);
    auto* content = new CountedItem();
    item->m_pItem = content;
    // The dispatcher queues the item with every engine whose tree claims it, but only one queued
    // entry carries the content, so one CountedItem stays alive, not one per engine.
    EXPECT_EQ(dispatcher->OnNotify(item), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(Ctrl(0)->QueuedItemCount(), 1);
    EXPECT_EQ(Ctrl(1)->QueuedItemCount(), 0);
    ASSERT_EQ(Ctrl(2)->QueuedItemCount(), 1);
    EXPECT_EQ(CountedItem::alive, 1);
    // The engines hand them to their folder trees: the first has the item, the
    // third a descriptor only.
    for (size_t i : {0u, 2u}) {
        Connect(Ctrl(i));
        Run(Ctrl(i));
    }
    ASSERT_EQ(Tree(Ctrl(0))->accepted.size(), 1u);
    ASSERT_EQ(Tree(Ctrl(2))->accepted.size(), 1u);
    // The first taker holds the content pointer; the later taker gets a copy of the descriptor
    // with m_pItem null, so the content has one owner and is destroyed exactly once at Stop.
    EXPECT_EQ(Tree(Ctrl(0))->accepted[0]->m_pItem, content);
    EXPECT_EQ(Tree(Ctrl(2))->accepted[0]->m_pItem, nullptr);
    EXPECT_EQ(Tree(Ctrl(2))->accepted[0]->Descr, Tree(Ctrl(0))->accepted[0]->Descr);
    Stop();
    EXPECT_EQ(CountedItem::alive, 0);
    EXPECT_EQ(CountedItem::destroyed, 1);
}

TEST_F(DispatcherTest, ItemNobodyTakesIsDeletedWithItsItem)
{
    // No tree claims the item, so the dispatcher deletes it with its content at once; destroyed
    // being 1 shows it was freed only once.
    ASSERT_EQ(Start({1, 2}, [](FakeFolderTree& t) { t.isOwn = [](CDBFTItem*) { return false; }; }), 0);
    Run(Ctrl(0));
    auto* item = MakeDescr(ITEM_TYPE_MAIL, 500, 1, 10);
    item->m_pItem = new CountedItem();
    EXPECT_EQ(dispatcher->OnNotify(item), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(CountedItem::alive, 0);
    EXPECT_EQ(CountedItem::destroyed, 1);
}

TEST_F(DispatcherTest, ArrayFormsLeaveTheArrayWithTheCaller)
{
    ASSERT_EQ(Start({1}), 0);
    Run(Ctrl(0));
    CRMArray<CDBFTItem*, CDBFTItem*> items;
    CDBFTItem* a = MakeDescr(ITEM_TYPE_MAIL, 10, 1, 3);
    a->m_pItem = new CountedItem();
    CDBFTItem* b = MakeDescr(ITEM_TYPE_ACCOUNT, 2, 1);  // an account added through the array
    items.Add(a);
    items.Add(b);
    EXPECT_EQ(dispatcher->OnNotify(items), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(Ctrl(0)->QueuedItemCount(), 1);
    EXPECT_EQ(dispatcher->GetEngineCount(), 2);
    EXPECT_EQ(CountedItem::alive, 1);
    EXPECT_EQ(items.GetSize(), 2);
    EXPECT_EQ(items[0]->Descr.Local, 10u) << "still the caller's, alive";
    // Passing the same array to the controller queues the account entry too; it matches no queued
    // mail, so it is added rather than replacing one.
    EXPECT_EQ(Ctrl(0)->OnNotify(items), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(Ctrl(0)->QueuedItemCount(), 2) << "the account descriptor differs from the mail";
    // DeleteItemNotification frees a descriptor together with its content, which the caller still
    // owns here.
    DeleteItemNotification(a);
    DeleteItemNotification(b);
    EXPECT_EQ(CountedItem::alive, 0);
}

TEST_F(DispatcherTest, QueuedDuplicateIsReplacedByTheNewer)
{
    ASSERT_EQ(Start({1}), 0);
    CMAEngineController* c = Ctrl(0);
    Connect(c);
    // Same type, Local and state as second, so second replaces it; other differs only in state and
    // is kept beside them.
    auto* first = MakeDescr(ITEM_TYPE_MAIL, 10, 2, 3);
    first->m_pItem = new CountedItem();
    auto* second = MakeDescr(ITEM_TYPE_MAIL, 10, 2, 3);
    second->m_pItem = new CountedItem();
    auto* other = MakeDescr(ITEM_TYPE_MAIL, 10, 3, 3);  // another state: kept beside
    ASSERT_EQ(c->OnNotify(first), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(c->OnNotify(other), MSG_INTERFACE_RET_OK);
    // The queue is first, other; second removes first, whose content is deleted, and is appended,
    // giving other, second, which is why other is accepted first below.
    ASSERT_EQ(c->OnNotify(second), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(c->QueuedItemCount(), 2);
    EXPECT_EQ(CountedItem::alive, 1);
    EXPECT_TRUE(pm.Manual(0)->Woken()) << "a queued change wakes the runner";
    // With acceptPerCall at 1 the tree takes one item per Run, and the engine puts the remainder
    // back in its queue for the next run.
    Tree(c)->acceptPerCall = 1;
    Run(c);
    ASSERT_EQ(Tree(c)->accepted.size(), 1u);
    EXPECT_EQ(Tree(c)->accepted[0], other);
    EXPECT_EQ(c->QueuedItemCount(), 1) << "the leftover went back";
    Run(c);
    ASSERT_EQ(Tree(c)->accepted.size(), 2u);
    EXPECT_EQ(Tree(c)->accepted[1], second);
}

// --- stop --------------------------------------------------------------------------------

TEST_F(DispatcherTest, DestroyStopsEveryEngineWithoutReset)
{
    ASSERT_EQ(Start({1, 2, 3}), 0);
    for (size_t i = 0; i < 3; ++i)
        Run(Ctrl(i));
    std::vector<ManualRunner*> runners;
    for (size_t i = 0; i < 3; ++i)
        runners.push_back(pm.Manual(i));
    EXPECT_EQ(list.Sink(), dispatcher);
    // Destroy unregisters from the account list, releases each runner once and deletes every
    // folder tree without resetting a database.
    EXPECT_EQ(dispatcher->Destroy(), 0);
    EXPECT_EQ(list.Sink(), nullptr);
    for (ManualRunner* r : runners)
        EXPECT_EQ(r->Releases(), 1);
    EXPECT_EQ(FakeFolderTree::s_resetDBTotal, 0);
    EXPECT_EQ(FakeFolderTree::Count(), 0) << "every folder tree deleted";
    EXPECT_EQ(dispatcher->GetEngineCount(), 0);
    EXPECT_TRUE(Has(NewLines(), "CMAEngineDispatcher::Destroy OK"));
    EXPECT_EQ(dispatcher->Destroy(), 0) << "a second Destroy is harmless";
    // With no engines left, an item notification still returns OK and deletes the item with its
    // content at once.
    auto* item = MakeDescr(ITEM_TYPE_MAIL, 1);
    item->m_pItem = new CountedItem();
    EXPECT_EQ(dispatcher->OnNotify(item), MSG_INTERFACE_RET_OK);
    EXPECT_EQ(CountedItem::alive, 0);
}

// --- relays ------------------------------------------------------------------------------

TEST_F(DispatcherTest, RelaysWithoutTheApplication)
{
    // Without Init there is no manager or UI, so each relay falls back to a fixed answer: zero,
    // null, the default server type, an all-ones socket or mask 1.
    dispatcher = static_cast<CMAEngineDispatcher*>(IMAEngineDispatcher::CreateEngine(log.get()));
    void* conn = nullptr;
    EXPECT_EQ(dispatcher->IsServer(), 0);
    EXPECT_EQ(dispatcher->GetTypeServer(), TYPE_SERVER_DEFAULT);
    EXPECT_EQ(dispatcher->GetExternalSocket(), 0xFFFFFFFFu);
    EXPECT_EQ(dispatcher->GetDataSource(5, MA_ACCOUNT_TYPE_DEFAULT), nullptr);
    EXPECT_EQ(dispatcher->GetClientModeMask(), 1u);
    EXPECT_EQ(dispatcher->CreateEngineThread(), nullptr);
    EXPECT_EQ(dispatcher->ConnectWireless(conn, 1), 0);
    EXPECT_EQ(dispatcher->DisconnectWireless(1), 0);
    EXPECT_EQ(dispatcher->IsConnectionBusy(), 0);
    dispatcher->OnStatusChange(nullptr, MA_STATUS_ERROR, -3, CRMString());  // dropped
    dispatcher->OnNotifyStatistics(nullptr, nullptr);
    dispatcher->SetClientModeMask(3);
    _SKavroUserData data;
    dispatcher->GetKavroUserData(data);
    std::vector<std::string> lines = NewLines();
    // Exactly two of these relays log the missing manager; the others fall back silently.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("no PM")), 2);
    // SetMode succeeds with no engines, while ResetStatistics still refuses a null account.
    EXPECT_EQ(dispatcher->SetMode(1), 0);
    EXPECT_EQ(dispatcher->ResetStatistics(nullptr), -1);
}

TEST_F(DispatcherTest, RelaysReachTheApplication)
{
    ASSERT_EQ(Start({}), 0);
    void* conn = nullptr;
    // The fake manager answers from its fields, so changing them shows each call is passed
    // through; the wireless calls return fixed values of the fake.
    pm.modeMask = 6;
    pm.typeServer = TYPE_SERVER_3;
    pm.externalSocket = 9;
    EXPECT_EQ(dispatcher->GetClientModeMask(), 6u);
    EXPECT_EQ(dispatcher->GetTypeServer(), TYPE_SERVER_3);
    EXPECT_EQ(dispatcher->GetExternalSocket(), 9u);
    EXPECT_EQ(dispatcher->GetDataSource(5, MA_ACCOUNT_TYPE_DEFAULT), &store);
    EXPECT_EQ(dispatcher->ConnectWireless(conn, 1), 7);
    EXPECT_EQ(dispatcher->DisconnectWireless(1), 8);
    dispatcher->OnNotifyStatistics(nullptr, nullptr);
    // Statistics go to the UI, not to the manager.
    EXPECT_EQ(ui.statistics, 1);
    ui.busy = 1;
    EXPECT_EQ(dispatcher->IsConnectionBusy(), 1);
    // The changed fake fields are put back before the test ends.
    ui.busy = 0;
    pm.modeMask = 0;
    pm.typeServer = TYPE_SERVER_DEFAULT;
}

TEST_F(DispatcherTest, StatusRelay)
{
    // Rules shown by the rows: in server mode a disconnect or an error becomes MA_STATUS_FINISHED;
    // in client mode a disconnect becomes finished only without an account; for errors and
    // warnings the text becomes the FormatError text for the value, followed by a space, a tab and
    // the incoming text when that is not empty. The value always passes unchanged.
    struct Row {
        const char* name;
        bool server;
        bool account;
        MA_STATUC_CODE status;
        int value;
        const char* text;
        MA_STATUC_CODE outStatus;
        std::string outText;
    };
    const Row rows[] = {
        {"ClientPlain", false, true, MA_STATUS_SYNCHRONIZED, 0, "x", MA_STATUS_SYNCHRONIZED, "x"},
        {"ClientDisconnectedWithAccount", false, true, MA_STATUS_DISCONNECTED, -3, "", MA_STATUS_DISCONNECTED, ""},
        {"DisconnectedWithoutAccountFinishes", false, false, MA_STATUS_DISCONNECTED, 0, "", MA_STATUS_FINISHED, ""},
        {"ClientErrorWithoutAccountKeepsCode", false, false, MA_STATUS_ERROR, -24, "", MA_STATUS_ERROR,
         "Redirect to another server"},
        {"ClientWarningText", false, false, MA_STATUS_WARNING, -40, "mail 5", MA_STATUS_WARNING,
         "Item failed to sync \tmail 5"},
        {"ServerDisconnectedFinishes", true, true, MA_STATUS_DISCONNECTED, 0, "", MA_STATUS_FINISHED, ""},
        {"ServerErrorFinishes", true, false, MA_STATUS_ERROR, -3, "", MA_STATUS_FINISHED, "Connection problem"},
        {"ServerPlain", true, true, MA_STATUS_CONNECTED, 100, "", MA_STATUS_CONNECTED, ""},
    };
    ASSERT_EQ(Start({}), 0);
    CDBFTItem account;
    account.Descr.Type = ITEM_TYPE_ACCOUNT;
    account.Descr.Local = 4242;  // no engine: the policy is not asked
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pm.server = row.server ? 1 : 0;
        // The account has no engine, so only the status rules decide the outcome.
        dispatcher->OnStatusChange(row.account ? &account : nullptr, row.status, row.value, CRMString(row.text));
        std::vector<Report> r = ui.Take();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, row.outStatus);
        EXPECT_EQ(r[0].value, row.value);
        EXPECT_EQ(r[0].text, row.outText);
        EXPECT_EQ(r[0].hasAccount, row.account);
        std::vector<std::string> lines = NewLines();
        // Each change is logged with the incoming status and value, whatever the relay later
        // rewrites.
        EXPECT_TRUE(Has(lines, "status " + std::to_string(row.status) + " value " + std::to_string(row.value)));
        if (row.server && row.outStatus == MA_STATUS_FINISHED) {
            EXPECT_TRUE(Has(lines, "We set status MA_STATUS_FINISHED"));
        }
    }
    pm.server = 0;
}

TEST_F(DispatcherTest, FormatError)
{
    struct Row {
        int code;
        const char* client;
        const char* server;  // null: as the client
    };
    // Codes go in as unsigned, so negative ones arrive wrapped. Several codes share a text, and
    // codes missing from the table, including both extremes, give the generic support text. Server
    // mode changes only -10, -11, -16 and -17, and swaps the two upgrade texts between -16 and
    // -17.
    const Row rows[] = {
        {-1, "Internal error found, please try again", nullptr},
        {-4, "Internal error found, please try again", nullptr},
        {-6, "Internal error found, please try again", nullptr},
        {-8, "Internal error found, please try again", nullptr},
        {-2, "File not found", nullptr},
        {-3, "Connection problem", nullptr},
        {-5, "Connection lost, please try again", nullptr},
        {-9, "Out of memory, please close some applications", nullptr},
        {-10, "Database must be resynchronized, please restart your mobile device",
         "Database must be resynchronized, please restart the application"},
        {-11, "Connection error, please restart your mobile device", "Data soure access, please restart the application"},
        {-12, "Login error, check your user name and password", nullptr},
        {-13, "No valid SSL Certificate, check that the mobile device clock is set to the correct time", nullptr},
        {-15, "Server version is not compatible with mobile device, please check", nullptr},
        {-18, "Server version is not compatible with mobile device, please check", nullptr},
        {-16, "New version available, please update kavro on your mobile device",
         "New version available, please upgrade your server software"},
        {-17, "New version available, please upgrade your server software",
         "New version available, please update kavro on your mobile device"},
        {-19, "Internet connection is being used by another application", nullptr},
        {-20, "Internet connection is being used by another application", nullptr},
        {-21, "Connection error with proxy server, please contact your System Admin", nullptr},
        {-22, "Valid Outlook or Lotus Notes profile not found, please check", nullptr},
        {-23, "Please choose an account to work with", nullptr},
        {-24, "Redirect to another server", nullptr},
        {-25, "kavro does not support this proxy server, please contact your system admin", nullptr},
        {-26, "Server not found, please contact kavro support", nullptr},
        {-30, "Server not found, please contact kavro support", nullptr},
        {-31, "Server not found, please contact kavro support", nullptr},
        {-32, "Internet connection not found, please check", nullptr},
        {-34, "Unable to connect to your OWA/Gmail server", nullptr},
        {-35, "Unable to connect to your OWA/Gmail server", nullptr},
        {-36, "Please contact kavro support", nullptr},
        {-37, "Login failed.", nullptr},
        {-38, "Sending mail has failed. kavro will attempt to re-send in 5 minutes", nullptr},
        {-40, "Item failed to sync", nullptr},
        {-42, "Warning: logged in from another device", nullptr},
        // Not listed.
        {0, "Please contact kavro support", nullptr},
        {1, "Please contact kavro support", nullptr},
        {-7, "Please contact kavro support", nullptr},
        {-14, "Please contact kavro support", nullptr},
        {-41, "Please contact kavro support", nullptr},
        {-43, "Please contact kavro support", nullptr},
        {INT32_MIN, "Please contact kavro support", nullptr},
        {INT32_MAX, "Please contact kavro support", nullptr},
    };
    ASSERT_EQ(Start({}), 0);
    for (int server = 0; server <= 1; ++server) {
        pm.server = server;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.code) + (server ? " server" : " client"));
            // A null server entry means the server text is the client one.
            const char* expected = server && row.server ? row.server : row.client;
            EXPECT_EQ(Utf8(dispatcher->FormatError(static_cast<unsigned>(row.code))), expected);
        }
    }
    pm.server = 0;
}

// --- small requests ----------------------------------------------------------------------

TEST_F(DispatcherTest, SelectLogLevel)
{
    CMAEngineDispatcher none(nullptr);
    // A dispatcher built without a log answers 42.
    EXPECT_EQ(none.SelectLogLevel(1), 42u);
    ASSERT_EQ(Start({}), 0);
    EXPECT_EQ(dispatcher->SelectLogLevel(1), static_cast<unsigned>(DBG_LEVEL_DEBUG));
    EXPECT_EQ(log->GetGlobalLevel(), 1);
    // With a log the call sets the global level and returns the previous one: after setting 1, a
    // request for 3 reports 1.
    EXPECT_EQ(dispatcher->SelectLogLevel(3), 1u);
}

TEST_F(DispatcherTest, TryConnect)
{
    ASSERT_EQ(Start({}), 0);
    // Each TryConnect builds a temporary folder tree; s_failCreations makes the next creation
    // fail, giving -9.
    FakeFolderTree::s_failCreations = 1;
    EXPECT_EQ(dispatcher->TryConnect(), -9);
    // s_configure shapes every new tree: a fatal Init result gives -10 and a log line, and
    // otherwise the connection test alone decides between 0 and -3.
    FakeFolderTree::s_configure = [](FakeFolderTree& t) { t.initResults = {FT_RET_FATAL}; };
    EXPECT_EQ(dispatcher->TryConnect(), -10);
    EXPECT_TRUE(Has(NewLines(), "error encountered 3010"));
    FakeFolderTree::s_configure = [](FakeFolderTree& t) { t.testConnectionResult = true; };
    EXPECT_EQ(dispatcher->TryConnect(), 0);
    FakeFolderTree::s_configure = [](FakeFolderTree& t) { t.testConnectionResult = false; };
    EXPECT_EQ(dispatcher->TryConnect(), -3);
    // The temporary tree is deleted on each of the four paths.
    EXPECT_EQ(FakeFolderTree::Count(), 0) << "every temporary folder tree deleted";
}

TEST_F(DispatcherTest, StatisticsAndMode)
{
    ASSERT_EQ(Start({1, 2}), 0);
    CDBFTItem account;
    account.Descr.Type = ITEM_TYPE_ACCOUNT;
    account.Descr.Local = 2;
    SYSTEMTIME t{};
    // Statistics requests find the engine by the account's Local; a null account gives -1 for both
    // calls.
    EXPECT_EQ(dispatcher->ResetStatistics(nullptr), -1);
    EXPECT_EQ(dispatcher->GetLastStatisticsResetTime(nullptr, t), -1);
    // The engine for Local 2 exists but has not run, so it has no folder tree and the reset gives
    // -1.
    EXPECT_EQ(dispatcher->ResetStatistics(&account), -1) << "no folder tree yet";
    Run(Ctrl(1));
    EXPECT_EQ(dispatcher->ResetStatistics(&account), 0);
    EXPECT_EQ(dispatcher->GetLastStatisticsResetTime(&account, t), 0);
    EXPECT_EQ(t.wYear, 2026);
    // A fatal result from the tree maps to -10.
    Tree(Ctrl(1))->statisticsResult = FT_RET_FATAL;
    EXPECT_EQ(dispatcher->ResetStatistics(&account), -10);
    account.Descr.Local = 3;
    // An account that matches no engine is answered with 0.
    EXPECT_EQ(dispatcher->ResetStatistics(&account), 0) << "no engine of that account";

    // SetMode wakes every engine's runner and stamps a nonzero sync-now time on each controller.
    EXPECT_EQ(dispatcher->SetMode(1), 0);
    EXPECT_TRUE(pm.Manual(0)->Woken());
    EXPECT_TRUE(pm.Manual(1)->Woken());
    EXPECT_NE(Ctrl(0)->GetSyncNowTime(), 0u);
    EXPECT_NE(Ctrl(1)->GetSyncNowTime(), 0u);
}

}  // namespace
