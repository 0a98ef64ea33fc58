// The simulator's meeting commands: what the handset's mail program does when the
// user sends a meeting request for an appointment with attendees, or answers a
// meeting request of the Inbox.
//
//   send-meeting-request OID [STORE]   a request message ("IPM.Schedule.Meeting.Request")
//       for the appointment, carrying its global object id (made and saved on the
//       appointment when it has none), its times, place and attendees; composed in
//       Drafts of STORE (default: the calendar's default mail transport) and moved
//       into the Outbox.
//   respond ENTRYID accept|decline|tentative   an answer to the request: a response
//       message to its organizer, composed in Drafts and moved into the Outbox.
//
// Meeting messages carry the meeting's named properties of the public-strings set;
// every one of the ten that readers require is written.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "Platform/Poom.h"
#include "Platform/Registry.h"
#include "Platform/Time.h"
#include "tools/handset/Commands.h"
#include "tools/handset/Mapi.h"
#include "tools/handset/Output.h"
#include "tools/handset/Pim.h"

namespace handset {

namespace {

// The public-strings property set {00020328-0000-0000-C000-000000000046}.
const GUID kPublicStrings = {0x00020328, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// These values index kNames and the tag arrays that ResolveNames fills. kNameCount is the array
// length, so a new name goes before it and needs a kNames row at the same position.
enum Name : unsigned {
    kGlobalId, kWhere, kAllDay, kRequired, kOptional, kNoResponse, kCriticalChange, kProposeTime,
    kProposeEnd, kProposeStart, kResources, kIsRecurring, kNameCount
};
// Each row pairs a string name in the public-strings set with the type its tag is built with, in
// Name order.
const struct {
    const char16_t* name;
    ULONG type;
} kNames[kNameCount] = {
    {u"PR_SPLUS_GLOBAL_OBJID", PT_BINARY},
    {u"PR_SPLUS_WHERE", PT_UNICODE},
    {u"Meeting:AllDay", PT_BOOLEAN},
    {u"PR_SPLUS_REQUIRED_ATTENDEES", PT_UNICODE},
    {u"PR_SPLUS_OPTIONAL_ATTENDEES", PT_UNICODE},
    {u"Meeting:NoResponseRequested", PT_BOOLEAN},
    {u"PR_SPLUS_OWNER_CRITICAL_CHANGE", PT_SYSTIME},
    {u"PR_APPOINTMENT_PROPOSETIME", PT_BOOLEAN},
    {u"PR_APPOINTMENT_PROPOSETIME_END", PT_SYSTIME},
    {u"PR_APPOINTMENT_PROPOSETIME_START", PT_SYSTIME},
    {u"PR_SPLUS_RESOURCE_ATTENDEES", PT_UNICODE},
    {u"PR_SPLUS_IS_RECURRING", PT_BOOLEAN},
};

// Builds one MNID_STRING id per kNames row and resolves them all in a single GetIDsFromNames call
// with MAPI_CREATE, so missing names are made. Each returned id is joined with the row's type to
// form the tag. The call succeeds only on S_OK with kNameCount ids, none of them zero, and the
// returned array is freed on every path.
bool ResolveNames(IMAPIProp* object, ULONG (&tags)[kNameCount])
{
    MAPINAMEID ids[kNameCount];
    LPMAPINAMEID pointers[kNameCount];
    for (unsigned i = 0; i < kNameCount; ++i) {
        ids[i].lpguid = const_cast<LPGUID>(&kPublicStrings);
        ids[i].ulKind = MNID_STRING;
        ids[i].Kind.lpwstrName = const_cast<LPWSTR>(kNames[i].name);
        pointers[i] = &ids[i];
    }
    LPSPropTagArray resolved = nullptr;
    const HRESULT hr = object->GetIDsFromNames(kNameCount, pointers, MAPI_CREATE, &resolved);
    // Only S_OK counts as success; any other success code also fails the call.
    bool ok = hr == S_OK && resolved && resolved->cValues == kNameCount;
    for (unsigned i = 0; ok && i < kNameCount; ++i) {
        ok = PROP_ID(resolved->aulPropTag[i]) != 0;
        // The tag is written even for the entry that ends the loop, but callers use the tags only
        // when the call returned true.
        tags[i] = PROP_TAG(kNames[i].type, PROP_ID(resolved->aulPropTag[i]));
    }
    MAPIFreeBuffer(resolved);
    return ok;
}

// Holds one COM reference and releases it in the destructor. Copying a Com would release the same
// pointer twice, so each one is used only where it is declared.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com()
    {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
};

// Microseconds since the clock's epoch are multiplied by 10 to give 100-nanosecond ticks, and a
// fixed offset is added. The 64-bit count is then split into the low and high DWORDs.
FILETIME NowFileTime()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t ticks =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 10u +
        116444736000000000ull;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// A local automation date of the database as a UTC file time; zero when it is none.
FILETIME FileTimeOfLocal(DATE d)
{
    SYSTEMTIME st{};
    FILETIME local{}, utc{};
    // The checks run in order, so a zero date or any failed conversion step returns the zero
    // FILETIME, which callers write as it is.
    if (d == 0 || !VariantTimeToSystemTime(d, &st) || !SystemTimeToFileTime(&st, &local) ||
        !LocalFileTimeToFileTime(&local, &utc))
        return FILETIME{};
    return utc;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values;
    // only the case of single bytes changes.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "name <address>" (the name and its blank only with a name).
std::string PersonText(const std::string& name, const std::string& address)
{
    // Name "N" with address "XY" gives "N <xy>"; an empty name gives "xy".
    return name.empty() ? Lower(address) : name + " <" + Lower(address) + ">";
}

// The store the calendar sends meeting requests with: the default mail transport.
std::string DefaultMeetingStore()
{
    // Returns an empty string when the key cannot be opened, the value cannot be read, or it holds
    // less than one UTF-16 unit.
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Calendar\\DefMailTransport", 0, KEY_READ, &key) !=
        ERROR_SUCCESS_CODE)
        return {};
    BYTE data[520] = {};
    // The size passed is two bytes smaller than the zeroed buffer, so the buffer always ends in at
    // least one zero UTF-16 unit.
    DWORD size = sizeof data - 2, type = 0;
    const LONG r = RegQueryValueEx(key, u"DefMailTransport", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS_CODE || size < 2)
        return {};
    std::u16string name;
    // Decodes little-endian UTF-16 pairs up to the first zero unit or the end of the returned
    // bytes, and drops a trailing odd byte. The bytes 41 00 42 00 00 00 give "AB".
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0)
            break;
        name.push_back(c);
    }
    return WideToUtf8(name);
}

// The Drafts and Outbox folders of a store.
bool DraftsAndOutbox(Handset& h, IMsgStore* store, std::string* drafts, std::string* outbox)
{
    Props sp;
    // The Outbox id is required. Drafts comes from PR_CE_IPM_DRAFTS_ENTRYID when the store has it,
    // and otherwise from h.OpenFolderPath with the path "Drafts".
    if (FAILED(Get(store, {PR_CE_IPM_DRAFTS_ENTRYID, PR_IPM_OUTBOX_ENTRYID}, &sp)) || !sp.Has(PR_IPM_OUTBOX_ENTRYID))
        return false;
    *outbox = sp.Bytes(PR_IPM_OUTBOX_ENTRYID);
    if (sp.Has(PR_CE_IPM_DRAFTS_ENTRYID)) {
        *drafts = sp.Bytes(PR_CE_IPM_DRAFTS_ENTRYID);
        return true;
    }
    return h.OpenFolderPath(store, "Drafts", drafts);
}

// The store owner's address ("<address>" in the store's PR_EMAIL_ADDRESS).
std::string OwnAddress(IMsgStore* store)
{
    Props p;
    if (FAILED(Get(store, {PR_EMAIL_ADDRESS}, &p)))
        return {};
    std::string a = p.Text(PR_EMAIL_ADDRESS);
    // Strips one pair of angle brackets only when they enclose the whole value, so "<AB>" gives
    // "ab". Any other value is only lowercased, and an unreadable property gives "".
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>')
        a = a.substr(1, a.size() - 2);
    return Lower(a);
}

// One recipient row for ComposeAndSend: type is MAPI_TO, MAPI_CC or MAPI_BCC, and name may be
// empty.
struct Recipient {
    ULONG type;
    std::u16string name, address;
};

// Creates the message in Drafts with `props` and `recipients`, saves it and moves it
// into the Outbox; its entry id in *id.
bool ComposeAndSend(Handset& h, const std::string& drafts, const std::string& outbox,
                    std::vector<SPropValue>& props, const std::vector<Recipient>& recipients,
                    ULONG (&tags)[kNameCount], const std::function<void(ULONG (&)[kNameCount])>& named,
                    std::string* id, std::string* why)
{
    // The order matters: the tags can only be resolved once the message exists. `named` then
    // appends the named values using those tags, and a single SetProps writes everything. Every
    // failure sets *why and returns false.
    Com<IMAPIFolder> folder;
    Com<IMessage> m;
    if (!h.OpenEntry(drafts, MAPI_FOLDER, &folder.p) || FAILED(folder->CreateMessage(nullptr, 0, &m.p))) {
        *why = "cannot create the message";
        return false;
    }
    if (!ResolveNames(m.p, tags)) {
        *why = "cannot resolve the meeting properties";
        return false;
    }
    named(tags);
    if (FAILED(m->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr))) {
        *why = "cannot write the message";
        return false;
    }
    std::u16string smtp = u"SMTP";
    for (const Recipient& r : recipients) {
        // The values point into r and smtp, which outlive the ModifyRecipients call. Each
        // recipient is added on its own with MODRECIP_ADD.
        SPropValue v[4] = {};
        v[0].ulPropTag = PR_RECIPIENT_TYPE;
        v[0].Value.ul = r.type;
        v[1].ulPropTag = PR_ADDRTYPE;
        v[1].Value.lpszW = smtp.data();
        v[2].ulPropTag = PR_EMAIL_ADDRESS;
        v[2].Value.lpszW = const_cast<LPWSTR>(r.address.c_str());
        v[3].ulPropTag = PR_DISPLAY_NAME;
        v[3].Value.lpszW = const_cast<LPWSTR>(r.name.c_str());
        ADRLIST list{};
        list.cEntries = 1;
        // PR_DISPLAY_NAME is the last of the four values, so a nameless recipient sends only the
        // first three.
        list.aEntries[0].cValues = r.name.empty() ? 3 : 4;
        list.aEntries[0].rgPropVals = v;
        if (FAILED(m->ModifyRecipients(MODRECIP_ADD, &list))) {
            *why = "cannot add a recipient";
            return false;
        }
    }
    Props ids;
    // The entry id is read only after SaveChanges. That saved id is what Move and the caller's
    // printed record use.
    if (FAILED(m->SaveChanges(0)) || FAILED(Get(m.p, {PR_ENTRYID}, &ids)) || !ids.Has(PR_ENTRYID)) {
        *why = "cannot save the message";
        return false;
    }
    *id = ids.Bytes(PR_ENTRYID);
    // The message is released before the move, so no open object holds it while it moves. Setting
    // p to null keeps the Com destructor from releasing it again.
    m.p->Release();
    m.p = nullptr;
    if (!h.Move(*id, outbox)) {
        *why = "cannot move the message into the Outbox";
        return false;
    }
    return true;
}

// The value points into `s`, which must outlive the SetProps call (a literal does).
SPropValue Text(ULONG tag, const char16_t* s)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<LPWSTR>(s);
    return v;
}
SPropValue Text(ULONG tag, const std::u16string& s) { return Text(tag, s.c_str()); }
SPropValue Text(ULONG tag, std::u16string&&) = delete;  // would point into a temporary
SPropValue Long(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}
SPropValue Bool(ULONG tag, bool value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.b = value ? 1 : 0;
    return v;
}
SPropValue Time(ULONG tag, const FILETIME& ft)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    return v;
}

// Reads the appointment through PimSession and picks the store: the argument if given, otherwise
// DefaultMeetingStore. It then finds Drafts and Outbox, makes sure the appointment has a global
// id, and builds the attendee texts and recipients before composing and sending. It prints
// entryid, globalid and oid and returns 0, or returns Fail's code at the first failure.
int CmdSendMeetingRequest(Handset& h, LONG oid, std::string storeName)
{
    PimSession pim;
    std::string why;
    AppointmentData a;
    if (!pim.Open(&why) || !pim.ReadAppointment(oid, &a, &why))
        return Fail(why);
    // An appointment without attendees is refused before any store is opened.
    if (a.recipients.empty())
        return Fail("the appointment has no attendees");
    if (storeName.empty())
        storeName = DefaultMeetingStore();
    Com<IMsgStore> store;
    std::string drafts, outbox;
    if (storeName.empty() || !h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + (storeName.empty() ? std::string("for meetings") : storeName));
    if (!DraftsAndOutbox(h, store.p, &drafts, &outbox))
        return Fail("the store has no Drafts or Outbox folder");
    const std::string own = OwnAddress(store.p);

    // The appointment's global object id, made and saved on it when it has none.
    Com<IPOutlookApp> app;
    void* raw = nullptr;
    // A second application object gives item-level GetProps and SetProps. `pim` stays open for the
    // whole function, and its COM initialisation with it.
    if (FAILED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &raw)))
        return Fail("cannot reach the contacts/calendar database");
    app.p = static_cast<IPOutlookApp*>(raw);
    Com<IUnknown> unknown;
    Com<IItem> item;
    if (FAILED(app->Logon(nullptr)) || FAILED(app->GetItemFromOid(oid, &unknown.p)) ||
        FAILED(unknown->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item.p))))
        return Fail("no appointment " + std::to_string(oid));
    std::string gid;
    {
        const CEPROPID ids[1] = {PIMPR_GLOBAL_OBJECT_ID};
        CEPROPVAL* v = nullptr;
        // The id is taken only when the property exists and has a buffer; otherwise gid stays
        // empty and a new id is made below.
        if (SUCCEEDED(item->GetProps(ids, 0, 1, &v, nullptr)) && v && !(v[0].wFlags & CEDB_PROPNOTFOUND) &&
            v[0].val.blob.lpb)
            gid.assign(reinterpret_cast<const char*>(v[0].val.blob.lpb), v[0].val.blob.dwCount);
        MAPIFreeBuffer(v);
    }
    // A new id is a fixed 16-byte header, then the current FILETIME's 8 bytes, then the oid's
    // bytes, so ids made at different times or for different oids differ. It is saved on the
    // appointment before composing, so later requests for the same appointment reuse it.
    if (gid.empty()) {
        const FILETIME now = NowFileTime();
        const unsigned char head[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                      0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
        gid.assign(reinterpret_cast<const char*>(head), sizeof head);
        gid.append(reinterpret_cast<const char*>(&now), sizeof now);
        gid.append(reinterpret_cast<const char*>(&oid), sizeof oid);
        CEPROPVAL v{};
        v.propid = PIMPR_GLOBAL_OBJECT_ID;
        v.val.blob.dwCount = static_cast<DWORD>(gid.size());
        // The blob points into gid, which lives through the SetProps and Save calls.
        v.val.blob.lpb = reinterpret_cast<BYTE*>(gid.data());
        if (FAILED(item->SetProps(0, 1, &v)) || FAILED(item->Save()))
            return Fail("cannot save the meeting's id on the appointment");
    }

    std::u16string required, optional, resources;
    std::vector<Recipient> recipients;
    // Attendees without an address are skipped. Each of the others goes into one comma-joined text
    // by type and into `recipients`: optional becomes CC, resource becomes BCC, and any other type
    // becomes TO. Required "N"/"XY" plus optional ""/"Z" give required "N <xy>" and optional "z".
    for (const RecipientData& r : a.recipients) {
        if (r.address.empty())
            continue;
        std::u16string& list = r.type == olOptional ? optional : r.type == olResource ? resources : required;
        if (!list.empty())
            list += u",";
        list += Utf8ToWide(PersonText(r.name, r.address));
        recipients.push_back(Recipient{r.type == olOptional ? ULONG(MAPI_CC)
                                       : r.type == olResource ? ULONG(MAPI_BCC)
                                                              : ULONG(MAPI_TO),
                                       Utf8ToWide(r.name), Utf8ToWide(Lower(r.address))});
    }
    // These strings must stay alive until ComposeAndSend's SetProps, because the Text values point
    // into them.
    const std::u16string cls = u"IPM.Schedule.Meeting.Request", subject = Utf8ToWide(a.subject),
                         location = Utf8ToWide(a.location), body = Utf8ToWide(a.body),
                         ownText = Utf8ToWide(own);
    // One `now` is used for both the submit time and the critical-change time, so the two match.
    const FILETIME now = NowFileTime();
    std::vector<SPropValue> props = {
        Text(PR_MESSAGE_CLASS, cls),
        Text(PR_SUBJECT, subject),
        Text(PR_BODY, body),
        Long(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT),
        Time(PR_START_DATE, FileTimeOfLocal(a.start)),
        Time(PR_END_DATE, FileTimeOfLocal(a.end)),
        Time(PR_CLIENT_SUBMIT_TIME, now),
        Text(PR_SENDER_NAME, u""),
        Text(PR_SENDER_EMAIL_ADDRESS, ownText),
        Long(PR_OWNER_APPT_ID, static_cast<ULONG>(oid)),
    };
    // The global id's tag is known only once the names are resolved on the new message, so the
    // lambda sets it before pushing the value.
    SPropValue gidValue{};
    gidValue.Value.bin.cb = static_cast<ULONG>(gid.size());
    gidValue.Value.bin.lpb = reinterpret_cast<LPBYTE>(gid.data());
    ULONG tags[kNameCount] = {};
    std::string id;
    const bool ok = ComposeAndSend(
        h, drafts, outbox, props, recipients, tags,
        [&](ULONG(&t)[kNameCount]) {
            gidValue.ulPropTag = t[kGlobalId];
            props.push_back(gidValue);
            props.push_back(Text(t[kWhere], location));
            props.push_back(Bool(t[kAllDay], a.allDay));
            props.push_back(Text(t[kRequired], required));
            props.push_back(Text(t[kOptional], optional));
            props.push_back(Text(t[kResources], resources));
            props.push_back(Bool(t[kNoResponse], false));
            props.push_back(Time(t[kCriticalChange], now));
            props.push_back(Bool(t[kProposeTime], false));
            // Proposed times are written as zero FILETIMEs, with propose-time off.
            props.push_back(Time(t[kProposeEnd], FILETIME{}));
            props.push_back(Time(t[kProposeStart], FILETIME{}));
            props.push_back(Bool(t[kIsRecurring], a.recurring));
        },
        &id, &why);
    if (!ok)
        return Fail(why);
    Record r;
    // Ids are printed in hex, the form that the respond command reads back with Unhex.
    r.Text("entryid", Hex(id));
    r.Text("globalid", Hex(gid));
    r.Number("oid", static_cast<unsigned long long>(oid));
    PrintRecord(r);
    return 0;
}

// Maps the answer to a response class and a subject prefix, and checks that the entry is a meeting
// request. It copies the request's global id, place, all-day flag and start and end times. The
// response goes to the request's sender, composed in Drafts of the request's own store.
int CmdRespond(Handset& h, const std::string& requestId, const std::string& answer)
{
    const char16_t* cls = nullptr;
    const char* prefix = nullptr;
    if (answer == "accept") {
        cls = u"IPM.Schedule.Meeting.Resp.Pos";
        prefix = "Accepted: ";
    } else if (answer == "decline") {
        cls = u"IPM.Schedule.Meeting.Resp.Neg";
        prefix = "Declined: ";
    } else if (answer == "tentative") {
        cls = u"IPM.Schedule.Meeting.Resp.Tent";
        prefix = "Tentative: ";
    } else {
        // Any other answer is a usage error, exit code 2, raised before any message is opened.
        return Usage();
    }
    Com<IMessage> request;
    Props p;
    if (!h.OpenEntry(requestId, MAPI_MESSAGE, &request.p) ||
        FAILED(Get(request.p, {PR_MESSAGE_CLASS, PR_SUBJECT, PR_START_DATE, PR_END_DATE, PR_SENDER_NAME,
                               PR_SENDER_EMAIL_ADDRESS},
                   &p)))
        return Fail("no message " + Hex(requestId));
    // The class is compared case-insensitively.
    if (Lower(p.Text(PR_MESSAGE_CLASS)) != "ipm.schedule.meeting.request")
        return Fail("not a meeting request: " + Hex(requestId));
    ULONG requestTags[kNameCount] = {};
    Props named;
    // ResolveNames runs against the request itself; a request with no stored global id value is
    // refused.
    if (!ResolveNames(request.p, requestTags) ||
        FAILED(Get(request.p, {requestTags[kGlobalId], requestTags[kWhere], requestTags[kAllDay]}, &named)) ||
        !named.Has(requestTags[kGlobalId]))
        return Fail("the request has no meeting id");
    Com<IMsgStore> store;
    std::string drafts, outbox;
    if (!h.OpenStoreOf(requestId, &store.p) || !DraftsAndOutbox(h, store.p, &drafts, &outbox))
        return Fail("the request's store has no Drafts or Outbox folder");
    const std::string own = OwnAddress(store.p);
    // The organizer: the request's sender ("name <address>" or the address alone).
    std::string organizer = p.Text(PR_SENDER_EMAIL_ADDRESS);
    // "N <xy>" gives "xy". A text without a '<' followed later by '>' stays whole, and it is
    // lowercased when the recipient is built.
    const size_t lt = organizer.find('<'), gt = organizer.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt)
        organizer = organizer.substr(lt + 1, gt - lt - 1);

    std::string gid = named.Bytes(requestTags[kGlobalId]);
    // Request subject "Plan" answered with accept gives "Accepted: Plan".
    const std::u16string wCls = cls, subject = Utf8ToWide(prefix + p.Text(PR_SUBJECT)),
                         where = Utf8ToWide(named.Text(requestTags[kWhere])), ownText = Utf8ToWide(own),
                         empty;
    const SPropValue* start = p.Find(PR_START_DATE);
    const SPropValue* end = p.Find(PR_END_DATE);
    const FILETIME now = NowFileTime();
    std::vector<SPropValue> props = {
        Text(PR_MESSAGE_CLASS, wCls),
        Text(PR_SUBJECT, subject),
        Long(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT),
        Time(PR_CLIENT_SUBMIT_TIME, now),
        Text(PR_SENDER_NAME, u""),
        Text(PR_SENDER_EMAIL_ADDRESS, ownText),
    };
    // Start and end are copied only when the request has them.
    if (start)
        props.push_back(Time(PR_START_DATE, start->Value.ft));
    if (end)
        props.push_back(Time(PR_END_DATE, end->Value.ft));
    const SPropValue* allDay = named.Find(requestTags[kAllDay]);
    // A missing all-day value counts as false.
    const bool isAllDay = allDay && allDay->Value.b;
    SPropValue gidValue{};
    gidValue.Value.bin.cb = static_cast<ULONG>(gid.size());
    gidValue.Value.bin.lpb = reinterpret_cast<LPBYTE>(gid.data());
    // The single TO recipient is the organizer, shown with the request's sender name.
    std::vector<Recipient> to = {Recipient{MAPI_TO, Utf8ToWide(p.Text(PR_SENDER_NAME)),
                                           Utf8ToWide(Lower(organizer))}};
    ULONG tags[kNameCount] = {};
    std::string id, why;
    const bool ok = ComposeAndSend(
        h, drafts, outbox, props, to, tags,
        [&](ULONG(&t)[kNameCount]) {
            gidValue.ulPropTag = t[kGlobalId];
            props.push_back(gidValue);
            props.push_back(Text(t[kWhere], where));
            props.push_back(Bool(t[kAllDay], isAllDay));
            props.push_back(Text(t[kRequired], empty));
            props.push_back(Text(t[kOptional], empty));
            props.push_back(Bool(t[kNoResponse], false));
            props.push_back(Time(t[kCriticalChange], now));
            props.push_back(Bool(t[kProposeTime], false));
            props.push_back(Time(t[kProposeEnd], FILETIME{}));
            props.push_back(Time(t[kProposeStart], FILETIME{}));
        },
        &id, &why);
    if (!ok)
        return Fail(why);
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("answer", answer);
    PrintRecord(r);
    return 0;
}

// Accepts 1 to 10 decimal digits whose value is from 1 to 0x7FFFFFFF, so it fits a LONG; "0", "+5"
// and "2147483648" are refused.
bool ParseOidWord(const std::string& text, LONG* oid)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v == 0 || v > 0x7FFFFFFFull)
        return false;
    *oid = static_cast<LONG>(v);
    return true;
}

}  // namespace

// args[0] is the command word and must exist. Any other command returns kNotMine before a session
// is opened. The session opens before the arguments are checked, so even a malformed meeting
// command needs a working session.
int RunMeetingCommand(const std::vector<std::string>& args)
{
    const std::string& cmd = args[0];
    const size_t n = args.size() - 1;
    if (cmd != "send-meeting-request" && cmd != "respond")
        return kNotMine;
    Handset h;
    if (!h.Open())
        return Fail("cannot open the message store session");
    // Takes OID and an optional STORE. Without STORE an empty name is passed, and
    // DefaultMeetingStore picks the store.
    if (cmd == "send-meeting-request" && (n == 1 || n == 2)) {
        LONG oid = 0;
        if (!ParseOidWord(args[1], &oid))
            return Usage();
        return CmdSendMeetingRequest(h, oid, n == 2 ? args[2] : std::string());
    }
    if (cmd == "respond" && n == 2) {
        std::string id;
        // The entry id arrives in hex and is turned back into bytes.
        if (!Unhex(args[1], &id))
            return Usage();
        return CmdRespond(h, id, args[2]);
    }
    return Usage();
}

}  // namespace handset
