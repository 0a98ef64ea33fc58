// CMAAccount: an account as an item (ITEM_TYPE_ACCOUNT): connection and login
// data, schedule, folder kinds to synchronise with their rules, notification
// settings and statistics.
//
// Body after the 4 version bytes, in this order:
//   Type (u32); Name (string); Local (u64); User, Pwd, ExtIdentifier, Domain,
//   URL (strings); WeekDaysMask, StartMin, EndMin, PeriodMin, Active (u32);
//   folder-kind count (u32, written as 11), that many u32 sync flags, that
//   many complete CMASyncRules bodies; Server (string); Port (u32);
//   IncomingServer, OutgoingServer (strings); MailProtoType (u32); Email
//   (string); IncomingPort, OutgoingPort, IncomingSSL, OutgoingSSL (u32);
//   IncUser, IncPwd, OutUser, OutPwd (strings); ScheduleCleanUpMin, ShowAlert,
//   Flags (u32); statistics (140 bytes); LockRules (u32); and, when the
//   version is above 5, MaxNumberOfItemsToSync (u32).
// NotificationAlertTone and EmailLEDNotificationTime are not part of the body.
//
// The passwords (Pwd, IncPwd, OutPwd) travel in the body because the server
// and the accounts file expect them there; nothing in this class logs them.
// Not thread-safe.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Items/FolderType.h"
#include "Items/ItemBase.h"
#include "Items/Statistics.h"
#include "Items/SyncRules.h"

// Account kinds: 0 to 7 and 10 are offered to the user; 8 is the
// constructor's default and 9 a kind with a server host of its own; neither
// is offered. Code tests kinds by number.
enum MA_ACCOUNT_TYPE : uint32_t {
    MA_ACCOUNT_TYPE_ENTERPRISE = 0,   // corporate mailbox through an enterprise server
    MA_ACCOUNT_TYPE_PC_CONNECTOR = 1, // corporate mailbox through a connector on the user's PC
    MA_ACCOUNT_TYPE_OWA = 2,
    MA_ACCOUNT_TYPE_GMAIL = 3,
    MA_ACCOUNT_TYPE_YAHOO = 4,
    MA_ACCOUNT_TYPE_LIVE = 5,
    MA_ACCOUNT_TYPE_OTHER_MAIL = 6,   // POP3/IMAP or other corporate mailbox
    MA_ACCOUNT_TYPE_FACEBOOK = 7,
    MA_ACCOUNT_TYPE_DEFAULT = 8,
    MA_ACCOUNT_TYPE_OWN_HOST = 9,
    MA_ACCOUNT_TYPE_AOL = 10,
};

// Incoming mail protocol of an account.
enum _EAccIncSrvProto : uint32_t {
    ACC_INC_SRV_PROTO_POP3 = 0,
    ACC_INC_SRV_PROTO_IMAP = 1,
};

// Device kind for IsChangedMainSettings: kinds 0 to 2 compare the main settings.
enum E_TYPE_DEVICE : uint32_t {
    E_TYPE_DEVICE_0 = 0,
    E_TYPE_DEVICE_1 = 1,
    E_TYPE_DEVICE_2 = 2,
};

class CMAAccount : public CItemBase {
public:
    static constexpr uint32_t kNoItemLimit = 0xFFFFFFFFu;  // MaxNumberOfItemsToSync: no limit
    static constexpr unsigned int kVersionMaxItems = 6;     // first version with MaxNumberOfItemsToSync

    // Defaults: type 8, every day 00:00 to 23:59, period 0, active, no folder
    // kinds synchronised, default rules, port 443, POP3 110, SMTP 25, no SSL,
    // clean-up every 60 minutes, Flags 1, rules not locked, LED time "1", no
    // item limit, statistics zeroed; Local and ShowAlert 0 (the creator sets them).
    CMAAccount();
    CMAAccount(const CMAAccount& other);
    // Member-wise copy, rules and statistics included.
    CMAAccount& operator=(const CMAAccount& other);
    ~CMAAccount() override;

    unsigned int NeedSerializeSpace() const override;
    // The folder-kind count is capped at 11 (that many flags and rules are
    // read). The serialized statistics are skipped: the account's statistics
    // are zero afterwards. Above version 5 MaxNumberOfItemsToSync is read, 0
    // becoming 0xFFFFFFFF. Statistics need their 140 bytes to be there.
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // 1 when the identity, login, schedule, server and limit members, the 11
    // sync flags and the 11 rules are equal; ScheduleCleanUpMin,
    // NotificationAlertTone, ShowAlert, statistics, Flags, LockRules and
    // EmailLEDNotificationTime are not compared.
    int operator==(const CMAAccount& other) const;
    int operator!=(const CMAAccount& other) const { return !(*this == other); }
    // Device kinds 0 to 2: 1 when a sync flag of kinds 1 to 10 differs, or the
    // days ahead or days back of the rules of kinds 1 to 10; otherwise 0.
    int IsChangedMainSettings(const CMAAccount& other, E_TYPE_DEVICE device) const;
    // Whether a changed item may be sent whole: for account type 7 only a mail
    // (type 0 or 7) in an Inbox folder; for other accounts any type but 0, 7,
    // 12 and 13.
    int IsPermitUpdateWholeItem(FOLDER_TYPE folder, MESSAGE_ITEM_TYPE type) const;

    void SetType(MA_ACCOUNT_TYPE type) { m_Type = type; }
    MA_ACCOUNT_TYPE GetType() const { return m_Type; }
    void SetName(const CRMString& s) { m_Name = s; }
    const CRMString& GetName() const { return m_Name; }
    void SetLocal(uint64_t local) { m_Local = local; }
    uint64_t GetLocal() const { return m_Local; }
    void SetUser(const CRMString& s) { m_User = s; }
    const CRMString& GetUser() const { return m_User; }
    void SetPwd(const CRMString& s) { m_Pwd = s; }
    const CRMString& GetPwd() const { return m_Pwd; }
    void SetExtIdentifier(const CRMString& s) { m_ExtIdentifier = s; }
    const CRMString& GetExtIdentifier() const { return m_ExtIdentifier; }
    void SetDomain(const CRMString& s) { m_Domain = s; }
    const CRMString& GetDomain() const { return m_Domain; }
    void SetURL(const CRMString& s) { m_URL = s; }
    const CRMString& GetURL() const { return m_URL; }
    void SetWeekDaysMask(uint32_t v) { m_WeekDaysMask = v; }
    uint32_t GetWeekDaysMask() const { return m_WeekDaysMask; }
    void SetStartMin(uint32_t v) { m_StartMin = v; }
    uint32_t GetStartMin() const { return m_StartMin; }
    void SetEndMin(uint32_t v) { m_EndMin = v; }
    uint32_t GetEndMin() const { return m_EndMin; }
    void SetPeriodMin(uint32_t v) { m_PeriodMin = v; }
    uint32_t GetPeriodMin() const { return m_PeriodMin; }
    void SetActive(int v) { m_Active = v; }
    int GetActive() const { return m_Active; }
    // 11 entries (44 bytes) indexed by FOLDER_TYPE 0 to 10.
    void SetFolderTypesToSync(const int* flags);
    void GetFolderTypesToSync(int* flags) const;
    // Nothing for a folder type above 10 (`rules` keeps its values).
    void SetRulesForFolderType(FOLDER_TYPE folder, const CMASyncRules& rules);
    void GetRulesForFolderType(FOLDER_TYPE folder, CMASyncRules& rules) const;
    void SetServer(const CRMString& s) { m_Server = s; }
    const CRMString& GetServer() const { return m_Server; }
    void SetPort(uint32_t v) { m_Port = v; }
    uint32_t GetPort() const { return m_Port; }
    void SetIncomingServer(const CRMString& s) { m_IncomingServer = s; }
    const CRMString& GetIncomingServer() const { return m_IncomingServer; }
    void SetOutgoingServer(const CRMString& s) { m_OutgoingServer = s; }
    const CRMString& GetOutgoingServer() const { return m_OutgoingServer; }
    void SetMailProtoType(_EAccIncSrvProto v) { m_MailProtoType = v; }
    _EAccIncSrvProto GetMailProtoType() const { return m_MailProtoType; }
    void SetEmail(const CRMString& s) { m_Email = s; }
    const CRMString& GetEmail() const { return m_Email; }
    void SetStrEmailField(const CRMString& s) { SetEmail(s); }
    const CRMString& GetStrEmailField() const { return GetEmail(); }
    void SetIncomingPort(uint32_t v) { m_IncomingPort = v; }
    uint32_t GetIncomingPort() const { return m_IncomingPort; }
    void SetOutgoingPort(uint32_t v) { m_OutgoingPort = v; }
    uint32_t GetOutgoingPort() const { return m_OutgoingPort; }
    void SetIncomingSSL(uint32_t v) { m_IncomingSSL = v; }
    uint32_t GetIncomingSSL() const { return m_IncomingSSL; }
    void SetOutgoingSSL(uint32_t v) { m_OutgoingSSL = v; }
    uint32_t GetOutgoingSSL() const { return m_OutgoingSSL; }
    void SetIncUser(const CRMString& s) { m_IncUser = s; }
    const CRMString& GetIncUser() const { return m_IncUser; }
    void SetStrIncUserField(const CRMString& s) { SetIncUser(s); }
    const CRMString& GetStrIncUserField() const { return GetIncUser(); }
    void SetIncPwd(const CRMString& s) { m_IncPwd = s; }
    const CRMString& GetIncPwd() const { return m_IncPwd; }
    void SetOutUser(const CRMString& s) { m_OutUser = s; }
    const CRMString& GetOutUser() const { return m_OutUser; }
    void SetOutPwd(const CRMString& s) { m_OutPwd = s; }
    const CRMString& GetOutPwd() const { return m_OutPwd; }
    void SetScheduleCleanUpMin(uint32_t v) { m_ScheduleCleanUpMin = v; }
    uint32_t GetScheduleCleanUpMin() const { return m_ScheduleCleanUpMin; }
    void SetNotificationAlertTone(const CRMString& s) { m_NotificationAlertTone = s; }
    const CRMString& GetNotificationAlertTone() const { return m_NotificationAlertTone; }
    void SetShowAlert(int v) { m_ShowAlert = v; }
    int GetShowAlert() const { return m_ShowAlert; }
    CHVStatistics& GetStatistics() { return m_Statistics; }
    const CHVStatistics& GetStatistics() const { return m_Statistics; }
    void SetStatistics(const CHVStatistics& s) { m_Statistics = s; }
    void SetFlags(uint32_t v) { m_Flags = v; }
    uint32_t GetFlags() const { return m_Flags; }
    void SetLockRules(int v) { m_LockRules = v; }
    int GetLockRules() const { return m_LockRules; }
    void SetEmailLEDNotificationTime(const CRMString& s) { m_EmailLEDNotificationTime = s; }
    const CRMString& GetEmailLEDNotificationTime() const { return m_EmailLEDNotificationTime; }
    void SetMaxNumberOfItemsToSync(uint32_t v) { m_MaxNumberOfItemsToSync = v; }
    uint32_t GetMaxNumberOfItemsToSync() const { return m_MaxNumberOfItemsToSync; }

private:
    MA_ACCOUNT_TYPE m_Type;
    CRMString m_Name;
    uint64_t m_Local;
    CRMString m_User;
    CRMString m_Pwd;
    CRMString m_ExtIdentifier;
    CRMString m_Domain;
    CRMString m_URL;
    uint32_t m_WeekDaysMask;
    uint32_t m_StartMin;
    uint32_t m_EndMin;
    uint32_t m_PeriodMin;
    int m_Active;
    int m_FolderTypesToSync[FOLDER_TYPE_COUNT];
    CMASyncRules m_Rules[FOLDER_TYPE_COUNT];
    CRMString m_Server;
    uint32_t m_Port;
    CRMString m_IncomingServer;
    CRMString m_OutgoingServer;
    _EAccIncSrvProto m_MailProtoType;
    CRMString m_Email;
    uint32_t m_IncomingPort;
    uint32_t m_OutgoingPort;
    uint32_t m_IncomingSSL;
    uint32_t m_OutgoingSSL;
    CRMString m_IncUser;
    CRMString m_IncPwd;
    CRMString m_OutUser;
    CRMString m_OutPwd;
    uint32_t m_ScheduleCleanUpMin;
    CRMString m_NotificationAlertTone;
    int m_ShowAlert;
    CHVStatistics m_Statistics;
    uint32_t m_Flags;
    int m_LockRules;
    CRMString m_EmailLEDNotificationTime;
    uint32_t m_MaxNumberOfItemsToSync;
};
