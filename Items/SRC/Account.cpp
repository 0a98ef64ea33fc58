// CMAAccount: defaults, versioned body, comparisons.
#include <initializer_list>

#include "Items/Account.h"

#include "Common/RMUtils.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

namespace {
// Type, Local, five schedule words, the count and 11 sync flags: 4 + 8 + 20 + 4 + 44.
constexpr uint32_t kAccountFixedHead = 80;
// Port, MailProtoType, four port/SSL words, ScheduleCleanUpMin, ShowAlert,
// Flags, the statistics block, LockRules: 9 * 4 + 140 + 4.
constexpr uint32_t kAccountFixedTail = 180;
}  // namespace

// Defaults are weekday mask 0x7F (seven bits set), minutes 0 to 1439, active, POP3 with incoming
// port 110 and outgoing port 25 without SSL, port 443, cleanup value 60, flags 1 and no item
// limit. The empty initializer zeroes every folder sync flag, and the strings not listed start
// empty.
CMAAccount::CMAAccount()
    : CItemBase(ITEM_TYPE_ACCOUNT, ITEM_CURRENT_VERSION),
      m_Type(MA_ACCOUNT_TYPE_DEFAULT),
      m_Local(0),
      m_WeekDaysMask(0x7F),
      m_StartMin(0),
      m_EndMin(1439),
      m_PeriodMin(0),
      m_Active(1),
      m_FolderTypesToSync(),
      m_Port(443),
      m_MailProtoType(ACC_INC_SRV_PROTO_POP3),
      m_IncomingPort(110),
      m_OutgoingPort(25),
      m_IncomingSSL(0),
      m_OutgoingSSL(0),
      m_ScheduleCleanUpMin(60),
      m_ShowAlert(0),
      m_Flags(1),
      m_LockRules(0),
      m_EmailLEDNotificationTime(u"1"),
      m_MaxNumberOfItemsToSync(kNoItemLimit)
{
}

// Runs the default constructor first, so every member has a value before operator= overwrites it,
// and copying has only one code path.
CMAAccount::CMAAccount(const CMAAccount& other) : CMAAccount()
{
    *this = other;
}

CMAAccount& CMAAccount::operator=(const CMAAccount& other)
{
    if (&other == this) return *this;
    // The base part comes first, then each account member in turn.
    CopyBasePart(other);
    m_Type = other.m_Type;
    m_Name = other.m_Name;
    m_Local = other.m_Local;
    m_User = other.m_User;
    m_Pwd = other.m_Pwd;
    m_ExtIdentifier = other.m_ExtIdentifier;
    m_Domain = other.m_Domain;
    m_URL = other.m_URL;
    m_WeekDaysMask = other.m_WeekDaysMask;
    m_StartMin = other.m_StartMin;
    m_EndMin = other.m_EndMin;
    m_PeriodMin = other.m_PeriodMin;
    m_Active = other.m_Active;
    // The sync flag and the rules of each folder kind are copied slot by slot, FOLDER_TYPE_COUNT
    // of each.
    for (unsigned int i = 0; i < FOLDER_TYPE_COUNT; ++i) {
        m_FolderTypesToSync[i] = other.m_FolderTypesToSync[i];
        m_Rules[i] = other.m_Rules[i];
    }
    m_Server = other.m_Server;
    m_Port = other.m_Port;
    m_IncomingServer = other.m_IncomingServer;
    m_OutgoingServer = other.m_OutgoingServer;
    m_MailProtoType = other.m_MailProtoType;
    m_Email = other.m_Email;
    m_IncomingPort = other.m_IncomingPort;
    m_OutgoingPort = other.m_OutgoingPort;
    m_IncomingSSL = other.m_IncomingSSL;
    m_OutgoingSSL = other.m_OutgoingSSL;
    m_IncUser = other.m_IncUser;
    m_IncPwd = other.m_IncPwd;
    m_OutUser = other.m_OutUser;
    m_OutPwd = other.m_OutPwd;
    m_ScheduleCleanUpMin = other.m_ScheduleCleanUpMin;
    m_NotificationAlertTone = other.m_NotificationAlertTone;
    m_ShowAlert = other.m_ShowAlert;
    m_Statistics = other.m_Statistics;
    m_Flags = other.m_Flags;
    m_LockRules = other.m_LockRules;
    m_EmailLEDNotificationTime = other.m_EmailLEDNotificationTime;
    m_MaxNumberOfItemsToSync = other.m_MaxNumberOfItemsToSync;
    return *this;
}

CMAAccount::~CMAAccount() = default;

// A null pointer is ignored. Otherwise the caller's array must hold at least
// sizeof(m_FolderTypesToSync) bytes; the same holds for the getter below.
void CMAAccount::SetFolderTypesToSync(const int* flags)
{
    if (flags) CRMUtils::memcpy(m_FolderTypesToSync, flags, sizeof(m_FolderTypesToSync));
}

void CMAAccount::GetFolderTypesToSync(int* flags) const
{
    if (flags) CRMUtils::memcpy(flags, m_FolderTypesToSync, sizeof(m_FolderTypesToSync));
}

// A folder value at or above FOLDER_TYPE_COUNT does nothing: the stored rules stay as they are,
// and the getter leaves the caller's rules untouched.
void CMAAccount::SetRulesForFolderType(FOLDER_TYPE folder, const CMASyncRules& rules)
{
    if (folder < FOLDER_TYPE_COUNT) m_Rules[folder] = rules;
}

void CMAAccount::GetRulesForFolderType(FOLDER_TYPE folder, CMASyncRules& rules) const
{
    if (folder < FOLDER_TYPE_COUNT) rules = m_Rules[folder];
}

// Counts the version bytes, the 80 fixed head bytes and the 180 fixed tail bytes, then adds the
// encoded size of each of the 14 strings SerializeItem writes and each folder's rules. Four more
// bytes are added from kVersionMaxItems on. SerializeItem treats a result of ITEM_SIZE_OVERFLOW as
// too large.
unsigned int CMAAccount::NeedSerializeSpace() const
{
    CItemSpace space(itemwire::kVersionSize + kAccountFixedHead + kAccountFixedTail);
    for (const CRMString* s : {&m_Name, &m_User, &m_Pwd, &m_ExtIdentifier, &m_Domain, &m_URL, &m_Server,
                               &m_IncomingServer, &m_OutgoingServer, &m_Email, &m_IncUser, &m_IncPwd, &m_OutUser,
                               &m_OutPwd})
        space += GetSerializeSpace(*s);
    for (const CMASyncRules& rules : m_Rules) space += rules.NeedSerializeSpace();
    if (m_versionFlags >= kVersionMaxItems) space += itemwire::kU32Size;
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CMAAccount::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    // The whole size is checked before anything is written. After that, a write fails only if a
    // part's own size disagrees with NeedSerializeSpace.
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    unsigned int part = out.Remaining();
    MESSAGE_ITEM_RET_CODE rc = MESSAGE_ITEM_RET_OK;
    // Writes a string at the cursor with the rest of the buffer as room and moves past the bytes
    // Serialize reports. On failure rc keeps the code, so callers can simply return rc.
    auto str = [&](const CRMString& s) {
        part = out.Remaining();
        rc = Serialize(s, out.Cursor(), &part);
        if (rc == MESSAGE_ITEM_RET_OK) out.Skip(part);
        return rc == MESSAGE_ITEM_RET_OK;
    };
    // Stores BUFFER_TOO_SMALL in rc on failure, so the `return rc` after a false result passes on
    // the right code.
    auto u32 = [&](uint32_t v) {
        if (!out.U32(v)) rc = MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        return rc == MESSAGE_ITEM_RET_OK;
    };

    rc = CItemBase::SerializeItem(out.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    out.Skip(part);
    // The field order here is the wire order, and AssignItem reads in exactly this order. Moving a
    // field in one method means moving it in the other.
    if (!u32(m_Type) || !str(m_Name)) return rc;
    if (!out.U64(m_Local)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (const CRMString* s : {&m_User, &m_Pwd, &m_ExtIdentifier, &m_Domain, &m_URL})
        if (!str(*s)) return rc;
    // m_Active goes out as u32, and AssignItem reads it back as a signed int.
    for (uint32_t v : {m_WeekDaysMask, m_StartMin, m_EndMin, m_PeriodMin, static_cast<uint32_t>(m_Active)})
        if (!u32(v)) return rc;
    // The folder-kind count goes out first, so a reader with fewer kinds can clamp it.
    if (!u32(FOLDER_TYPE_COUNT)) return rc;
    for (int flag : m_FolderTypesToSync)
        if (!u32(static_cast<uint32_t>(flag))) return rc;
    // Each folder's rules are a nested body of their own; part returns the bytes each one wrote.
    for (const CMASyncRules& rules : m_Rules) {
        part = out.Remaining();
        rc = rules.SerializeItem(out.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        out.Skip(part);
    }
    if (!str(m_Server) || !u32(m_Port) || !str(m_IncomingServer) || !str(m_OutgoingServer) ||
        !u32(m_MailProtoType) || !str(m_Email))
        return rc;
    for (uint32_t v : {m_IncomingPort, m_OutgoingPort, m_IncomingSSL, m_OutgoingSSL})
        if (!u32(v)) return rc;
    for (const CRMString* s : {&m_IncUser, &m_IncPwd, &m_OutUser, &m_OutPwd})
        if (!str(*s)) return rc;
    if (!u32(m_ScheduleCleanUpMin) || !u32(static_cast<uint32_t>(m_ShowAlert)) || !u32(m_Flags)) return rc;
    // Statistics.Serialize takes no size, so the fixed block size is checked first; the cursor
    // then moves by the count it returns.
    if (!out.Has(itemwire::kStatisticsSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    out.Skip(m_Statistics.Serialize(out.Cursor()));
    if (!u32(static_cast<uint32_t>(m_LockRules))) return rc;
    // Written only from kVersionMaxItems on, matching the extra four bytes in NeedSerializeSpace.
    if (m_versionFlags >= kVersionMaxItems && !u32(m_MaxNumberOfItemsToSync)) return rc;
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Fields are stored as they are read. On failure, the members already read keep their new values
// and the rest keep their old ones.
MESSAGE_ITEM_RET_CODE CMAAccount::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    unsigned int part = in.Remaining();
    MESSAGE_ITEM_RET_CODE rc = MESSAGE_ITEM_RET_OK;
    auto str = [&](CRMString& s) {
        part = in.Remaining();
        rc = Assign(s, in.Cursor(), &part);
        if (rc == MESSAGE_ITEM_RET_OK) in.Skip(part);
        return rc == MESSAGE_ITEM_RET_OK;
    };
    auto u32 = [&](uint32_t& v) {
        if (!in.U32(v)) rc = MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        return rc == MESSAGE_ITEM_RET_OK;
    };
    // The bits are reinterpreted, so 0xFFFFFFFF on the wire becomes -1.
    auto i32 = [&](int& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = static_cast<int>(u);
        return true;
    };

    rc = CItemBase::AssignItem(in.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    in.Skip(part);
    uint32_t type;
    if (!u32(type)) return rc;
    m_Type = static_cast<MA_ACCOUNT_TYPE>(type);
    if (!str(m_Name)) return rc;
    if (!in.U64(m_Local)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (CRMString* s : {&m_User, &m_Pwd, &m_ExtIdentifier, &m_Domain, &m_URL})
        if (!str(*s)) return rc;
    for (uint32_t* v : {&m_WeekDaysMask, &m_StartMin, &m_EndMin, &m_PeriodMin})
        if (!u32(*v)) return rc;
    if (!i32(m_Active)) return rc;
    uint32_t kinds;
    if (!u32(kinds)) return rc;
    // A larger count is cut to FOLDER_TYPE_COUNT. With a smaller count, the flags and rules of the
    // higher folder kinds keep their old values.
    if (kinds > FOLDER_TYPE_COUNT) kinds = FOLDER_TYPE_COUNT;
    // All flags come before all rules, as SerializeItem writes them.
    for (uint32_t i = 0; i < kinds; ++i)
        if (!i32(m_FolderTypesToSync[i])) return rc;
    for (uint32_t i = 0; i < kinds; ++i) {
        part = in.Remaining();
        rc = m_Rules[i].AssignItem(in.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        in.Skip(part);
    }
    uint32_t proto;
    if (!str(m_Server) || !u32(m_Port) || !str(m_IncomingServer) || !str(m_OutgoingServer) || !u32(proto))
        return rc;
    m_MailProtoType = static_cast<_EAccIncSrvProto>(proto);
    if (!str(m_Email)) return rc;
    for (uint32_t* v : {&m_IncomingPort, &m_OutgoingPort, &m_IncomingSSL, &m_OutgoingSSL})
        if (!u32(*v)) return rc;
    for (CRMString* s : {&m_IncUser, &m_IncPwd, &m_OutUser, &m_OutPwd})
        if (!str(*s)) return rc;
    if (!u32(m_ScheduleCleanUpMin) || !i32(m_ShowAlert) || !u32(m_Flags)) return rc;
    // The stored statistics are skipped: an assigned account starts with zero
    // statistics (callers that keep them save and restore them).
    if (!in.Skip(itemwire::kStatisticsSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_Statistics.ZeroStatistics(0);
    if (!i32(m_LockRules)) return rc;
    // The check uses m_versionFlags as it stands after CItemBase::AssignItem has read the base
    // part.
    if (m_versionFlags >= kVersionMaxItems) {
        uint32_t maxItems;
        if (!u32(maxItems)) return rc;
        // A 0 on the wire means no limit and is stored as kNoItemLimit. For example, 0 becomes
        // kNoItemLimit and 50 stays 50.
        m_MaxNumberOfItemsToSync = maxItems ? maxItems : kNoItemLimit;
    }
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// Returns 1 or 0. It compares type, identity, credential and server strings, schedule, ports, SSL,
// item limit, sync flags and rules. The cleanup value, ShowAlert, Flags, LockRules, statistics,
// alert tone, LED time and base part are not compared.
int CMAAccount::operator==(const CMAAccount& other) const
{
    if (m_Type != other.m_Type || m_Name != other.m_Name || m_Local != other.m_Local || m_User != other.m_User ||
        m_Pwd != other.m_Pwd || m_ExtIdentifier != other.m_ExtIdentifier || m_Domain != other.m_Domain ||
        m_URL != other.m_URL)
        return 0;
    if (m_WeekDaysMask != other.m_WeekDaysMask || m_StartMin != other.m_StartMin || m_EndMin != other.m_EndMin ||
        m_PeriodMin != other.m_PeriodMin || m_Active != other.m_Active)
        return 0;
    if (m_Server != other.m_Server || m_Port != other.m_Port || m_IncomingServer != other.m_IncomingServer ||
        m_OutgoingServer != other.m_OutgoingServer || m_MailProtoType != other.m_MailProtoType ||
        m_Email != other.m_Email)
        return 0;
    if (m_IncomingPort != other.m_IncomingPort || m_OutgoingPort != other.m_OutgoingPort ||
        m_IncomingSSL != other.m_IncomingSSL || m_OutgoingSSL != other.m_OutgoingSSL)
        return 0;
    if (m_IncUser != other.m_IncUser || m_IncPwd != other.m_IncPwd || m_OutUser != other.m_OutUser ||
        m_OutPwd != other.m_OutPwd || m_MaxNumberOfItemsToSync != other.m_MaxNumberOfItemsToSync)
        return 0;
    // The sync flags are compared byte by byte over the whole array.
    if (CRMUtils::memcmp(m_FolderTypesToSync, other.m_FolderTypesToSync, sizeof(m_FolderTypesToSync)) != 0) return 0;
    for (unsigned int i = 0; i < FOLDER_TYPE_COUNT; ++i)
        if (!(m_Rules[i] == other.m_Rules[i])) return 0;
    return 1;
}

int CMAAccount::IsChangedMainSettings(const CMAAccount& other, E_TYPE_DEVICE device) const
{
    // Any device beyond E_TYPE_DEVICE_2 always reports no change.
    if (device > E_TYPE_DEVICE_2) return 0;
    // Index 0 is skipped, and only the sync flag and the days-ahead and days-back values count. A
    // change in any other rule field returns 0.
    for (unsigned int i = 1; i < FOLDER_TYPE_COUNT; ++i) {
        if (m_FolderTypesToSync[i] != other.m_FolderTypesToSync[i]) return 1;
        if (m_Rules[i].m_nDaysAhead != other.m_Rules[i].m_nDaysAhead ||
            m_Rules[i].m_nDaysBack != other.m_Rules[i].m_nDaysBack)
            return 1;
    }
    return 0;
}

int CMAAccount::IsPermitUpdateWholeItem(FOLDER_TYPE folder, MESSAGE_ITEM_TYPE type) const
{
    // A Facebook account permits only mail or HTML mail in the inbox. For example, a meeting
    // request there gives 0.
    if (m_Type == MA_ACCOUNT_TYPE_FACEBOOK)
        return folder == FOLDER_TYPE_INBOX && (type == ITEM_TYPE_MAIL || type == ITEM_TYPE_HTML_MAIL) ? 1 : 0;
    // Every other account permits any type except mail, HTML mail, meeting request and meeting
    // response, in any folder.
    return type != ITEM_TYPE_MAIL && type != ITEM_TYPE_HTML_MAIL && type != ITEM_TYPE_MEETING_REQUEST &&
                   type != ITEM_TYPE_MEETING_RESPONSE
               ? 1
               : 0;
}
