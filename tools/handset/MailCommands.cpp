// The simulator's mail commands: what the user and the handset's mail program do to
// the message store.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <jansson.h>

#include "Platform/DeviceRoot.h"
#include "Platform/Journal.h"
#include "Platform/MailProgram.h"
#include "Platform/Time.h"
#include "tools/handset/Commands.h"
#include "tools/handset/Eml.h"
#include "tools/handset/Mapi.h"

namespace handset {

namespace {

// Status bits of PR_MSG_STATUS the mail program sets when the user asks for content.
constexpr ULONG kStatusWholeRequested = 0x1000;        // message: the whole message
// This shares its value with kStatusWholeRequested. The two can only be told apart by whether the
// status belongs to an attachment or to a message, which is why StatusWords takes an attachment
// flag.
constexpr ULONG kStatusAttachRequested = 0x1000;      // attachment: this attachment
constexpr ULONG kStatusSomeAttachRequested = 0x200000;  // message: some attachment

// A FILETIME as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string IsoTime(const FILETIME& ft)
{
    SYSTEMTIME st{};
    // Returns an empty string when the FILETIME cannot be converted, so the caller prints an empty
    // field instead of a wrong date.
    if (!FileTimeToSystemTime(&ft, &st))
        return "";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

// Bits as words ("none" for 0); bits without a name as one hex number.
std::string Words(ULONG bits, std::initializer_list<std::pair<ULONG, const char*>> names)
{
    std::string out;
    // Names are tried in the order given, and each matched bit is cleared, so whatever bits remain
    // afterwards had no name. With the message names, status 0x201000 gives
    // "whole-message-requested, attachment-requested", and 0x201001 gives the same followed by ",
    // 0x1".
    for (const auto& n : names)
        if (bits & n.first) {
            out += (out.empty() ? "" : ", ") + std::string(n.second);
            bits &= ~n.first;
        }
    if (bits) {
        char rest[16];
        // Sixteen bytes hold "0x", up to eight hex digits of a ULONG and the terminator.
        std::snprintf(rest, sizeof(rest), "0x%X", static_cast<unsigned>(bits));
        out += (out.empty() ? "" : ", ") + std::string(rest);
    }
    return out.empty() ? "none" : out;
}

std::string FlagWords(ULONG flags)
{
    return Words(flags, {{MSGFLAG_READ, "read"}, {0x2, "unmodified"}, {0x4, "submitted"},
                         {MSGFLAG_UNSENT, "unsent"}, {0x10, "has-attachments"}, {0x20, "from-me"}});
}

std::string StatusWords(ULONG status, bool attachment)
{
    // The attachment flag picks the name table, because the attachment bit and the whole-message
    // bit have the same value.
    if (attachment)
        return Words(status, {{kStatusAttachRequested, "download-requested"}});
    return Words(status, {{kStatusWholeRequested, "whole-message-requested"},
                          {kStatusSomeAttachRequested, "attachment-requested"}});
}

// Builds the fields that list and show have in common. Absent properties come out as empty text or
// 0, so a message without flags shows read as "no".
Record MessageSummary(const std::string& id, const Props& p)
{
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("subject", p.Text(PR_SUBJECT));
    r.Text("class", p.Text(PR_MESSAGE_CLASS));
    r.Number("flags", p.Long(PR_MESSAGE_FLAGS));
    r.Number("status", p.Long(PR_MSG_STATUS));
    r.Text("read", (p.Long(PR_MESSAGE_FLAGS) & MSGFLAG_READ) ? "yes" : "no");
    return r;
}

// Prints one summary per row of the contents table, in the table's order. The folder is named by a
// slash path inside a store whose name is matched without regard to case.
int CmdList(Handset& h, const std::string& storeName, const std::string& path)
{
    Ref<IMsgStore> store;
    std::string folderId;
    if (!h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + storeName);
    if (!h.OpenFolderPath(store.p, path, &folderId))
        return Fail("no folder " + path);
    Ref<IMAPIFolder> folder;
    Ref<IMAPITable> t;
    if (!h.OpenEntry(folderId, MAPI_FOLDER, &folder.p) ||
        FAILED(folder->GetContentsTable(MAPI_UNICODE, &t.p)))
        return Fail("cannot read the folder");
    // MessageSummary looks these columns up by tag, not by position, so their order here does not
    // matter to it.
    SizedSPropTagArray(5, cols) = {
        5, {PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MSG_STATUS}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(t.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0,
                              &rows)))
        return Fail("cannot read the folder");
    std::vector<Record> out;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        Props p;  // borrow the row's values without owning them
        p.count = rows->aRow[i].cValues;
        p.values = rows->aRow[i].lpProps;
        out.push_back(MessageSummary(p.Bytes(PR_ENTRYID), p));
        // Clearing the borrowed pointer stops the Props destructor from freeing row memory that
        // FreeProws releases below.
        p.values = nullptr;
    }
    FreeProws(rows);
    PrintList("messages", out);
    return 0;
}

// Prints the summary fields of one message plus its sender, bodies, parent folder and submit time,
// followed by one line per recipient and per attachment.
int CmdShow(Handset& h, const std::string& id)
{
    Ref<IMessage> m;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p))
        return Fail("no message " + Hex(id));
    Props p;
    if (FAILED(Get(m.p, {PR_SUBJECT, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MSG_STATUS,
                         PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_BODY, PR_PARENT_ENTRYID,
                         PR_BODY_HTML, PR_IMPORTANCE, PR_CLIENT_SUBMIT_TIME},
                   &p)))
        return Fail("cannot read the message");
    Record r = MessageSummary(id, p);
    r.Text("flags.words", FlagWords(p.Long(PR_MESSAGE_FLAGS)));
    r.Text("status.words", StatusWords(p.Long(PR_MSG_STATUS), false));
    r.Text("parent", Hex(p.Bytes(PR_PARENT_ENTRYID)));
    r.Text("from", p.Text(PR_SENDER_NAME));
    r.Text("from.address", p.Text(PR_SENDER_EMAIL_ADDRESS));
    r.Text("body", p.Text(PR_BODY));
    r.Text("html", p.Text(PR_BODY_HTML));
    // A message without PR_IMPORTANCE is shown with importance 1.
    r.Number("importance", p.Has(PR_IMPORTANCE) ? p.Long(PR_IMPORTANCE) : 1);
    // The submitted field appears only when the message has a submit time.
    if (const SPropValue* t = p.Find(PR_CLIENT_SUBMIT_TIME))
        r.Text("submitted", IsoTime(t->Value.ft));

    Ref<IMAPITable> recips;
    // If the recipient table or the attachment table cannot be read, its fields are left out and
    // the command still succeeds.
    if (SUCCEEDED(m->GetRecipientTable(MAPI_UNICODE, &recips.p))) {
        SizedSPropTagArray(3, cols) = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(recips.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            r.Number("recipients", rows->cRows);
            for (ULONG i = 0; i < rows->cRows; ++i) {
                // Values are read by position, in the column order above: type, then name, then
                // address.
                const LPSPropValue v = rows->aRow[i].lpProps;
                // Any recipient type other than cc or bcc is printed as "to".
                const char* kind = v[0].Value.ul == MAPI_CC ? "cc" : v[0].Value.ul == MAPI_BCC ? "bcc" : "to";
                r.Text("recipient." + std::to_string(i),
                       std::string(kind) + " " +
                           (PROP_TYPE(v[2].ulPropTag) == PT_UNICODE ? WideToUtf8(v[2].Value.lpszW) : ""));
                r.Text("recipient." + std::to_string(i) + ".name",
                       PROP_TYPE(v[1].ulPropTag) == PT_UNICODE ? WideToUtf8(v[1].Value.lpszW) : "");
            }
            FreeProws(rows);
        }
    }
    Ref<IMAPITable> atts;
    if (SUCCEEDED(m->GetAttachmentTable(0, &atts.p))) {
        SizedSPropTagArray(5, cols) = {5, {PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_SIZE,
                                           PR_MSG_STATUS, PR_ATTACH_MIME_TAG}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(atts.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            r.Number("attachments", rows->cRows);
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const LPSPropValue v = rows->aRow[i].lpProps;
                // A line reads like "0 notes.txt size 120 status 0". A filename, size or status
                // whose column came back with another type is printed as empty text or 0.
                r.Text("attachment." + std::to_string(i),
                       std::to_string(v[0].Value.ul) + " " +
                           (PROP_TYPE(v[1].ulPropTag) == PT_UNICODE ? WideToUtf8(v[1].Value.lpszW) : "") +
                           " size " + std::to_string(PROP_TYPE(v[2].ulPropTag) == PT_LONG ? v[2].Value.ul : 0) +
                           " status " + std::to_string(PROP_TYPE(v[3].ulPropTag) == PT_LONG ? v[3].Value.ul : 0));
                r.Text("attachment." + std::to_string(i) + ".type",
                       PROP_TYPE(v[4].ulPropTag) == PT_UNICODE ? WideToUtf8(v[4].Value.lpszW) : "");
                r.Text("attachment." + std::to_string(i) + ".status.words",
                       StatusWords(PROP_TYPE(v[3].ulPropTag) == PT_LONG ? v[3].Value.ul : 0, true));
            }
            FreeProws(rows);
        }
    }
    PrintRecord(r);
    return 0;
}

// Changes only the read bit and keeps every other flag. SaveChanges commits the change before the
// new flags are printed. A message without flags is treated as having 0.
int CmdSetRead(Handset& h, const std::string& id, bool read)
{
    Ref<IMessage> m;
    Props p;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MESSAGE_FLAGS}, &p)))
        return Fail("no message " + Hex(id));
    const ULONG flags = read ? (p.Long(PR_MESSAGE_FLAGS) | MSGFLAG_READ)
                             : (p.Long(PR_MESSAGE_FLAGS) & ~MSGFLAG_READ);
    if (FAILED(SetLong(m.p, PR_MESSAGE_FLAGS, flags)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("flags", flags);
    PrintRecord(r);
    return 0;
}

int CmdMoveTo(Handset& h, const std::string& id, const std::string& folder)
{
    if (!h.Move(id, folder))
        return Fail("cannot move " + Hex(id));
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("folder", Hex(folder));
    PrintRecord(r);
    return 0;
}

int CmdRequestMessage(Handset& h, const std::string& id)
{
    Ref<IMessage> m;
    Props p;
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MSG_STATUS}, &p)))
        return Fail("no message " + Hex(id));
    // The whole-message bit is ORed in, so a second request leaves the status as it was after the
    // first.
    const ULONG status = p.Long(PR_MSG_STATUS) | kStatusWholeRequested;
    if (FAILED(SetLong(m.p, PR_MSG_STATUS, status)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("status", status);
    PrintRecord(r);
    return 0;
}

// Marks the attachment first, then the message, so that whoever reacts to the
// message's change finds the attachment already marked.
int CmdRequestAttachment(Handset& h, const std::string& id, ULONG number)
{
    Ref<IMessage> m;
    Ref<IAttach> a;
    Props mp, ap;
    // Both statuses are read before either one is written, so each OR below starts from what the
    // store held.
    if (!h.OpenEntry(id, MAPI_MESSAGE, &m.p) || FAILED(Get(m.p, {PR_MSG_STATUS}, &mp)))
        return Fail("no message " + Hex(id));
    // The attachment is opened with MAPI_MODIFY because its status is written below.
    if (FAILED(m->OpenAttach(number, nullptr, MAPI_MODIFY, &a.p)) ||
        FAILED(Get(a.p, {PR_MSG_STATUS}, &ap)))
        return Fail("no attachment " + std::to_string(number));
    const ULONG attStatus = ap.Long(PR_MSG_STATUS) | kStatusAttachRequested;
    const ULONG msgStatus = mp.Long(PR_MSG_STATUS) | kStatusSomeAttachRequested;
    // The attachment is set and saved before the message is set and saved, which is the order the
    // function's comment depends on. The first call that fails stops the chain.
    if (FAILED(SetLong(a.p, PR_MSG_STATUS, attStatus)) || FAILED(a->SaveChanges(0)) ||
        FAILED(SetLong(m.p, PR_MSG_STATUS, msgStatus)) || FAILED(m->SaveChanges(0)))
        return Fail("cannot write the request");
    Record r;
    r.Text("entryid", Hex(id));
    r.Number("attachment", number);
    // The printed status is the message's status, not the attachment's.
    r.Number("status", msgStatus);
    PrintRecord(r);
    return 0;
}

// Creates a draft in the store's drafts folder with a subject, a plain body and a single SMTP "to"
// recipient, then prints the new entry id.
int CmdCompose(Handset& h, const std::string& storeName, const std::string& to,
               const std::string& subject, const std::string& body)
{
    Ref<IMsgStore> store;
    std::string drafts;
    if (!h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + storeName);
    Props sp;
    // The drafts folder comes from the store's drafts property when the store has one. Otherwise
    // it is the top-level folder named Drafts.
    if (FAILED(Get(store.p, {PR_CE_IPM_DRAFTS_ENTRYID}, &sp)) || !sp.Has(PR_CE_IPM_DRAFTS_ENTRYID)) {
        if (!h.OpenFolderPath(store.p, "Drafts", &drafts))
            return Fail("the store has no Drafts folder");
    } else {
        drafts = sp.Bytes(PR_CE_IPM_DRAFTS_ENTRYID);
    }
    Ref<IMAPIFolder> folder;
    Ref<IMessage> m;
    if (!h.OpenEntry(drafts, MAPI_FOLDER, &folder.p) ||
        FAILED(folder->CreateMessage(nullptr, 0, &m.p)))
        return Fail("cannot create the message");
    // The property values below point into these strings, so the strings must outlive SetProps,
    // ModifyRecipients and SaveChanges. They live until the function returns.
    std::u16string wSubject = Utf8ToWide(subject), wBody = Utf8ToWide(body),
                   wClass = u"IPM.Note", wTo = Utf8ToWide(to), wSmtp = u"SMTP";
    SPropValue props[4] = {};
    props[0].ulPropTag = PR_MESSAGE_CLASS;
    props[0].Value.lpszW = wClass.data();
    props[1].ulPropTag = PR_SUBJECT;
    props[1].Value.lpszW = wSubject.data();
    props[2].ulPropTag = PR_BODY;
    props[2].Value.lpszW = wBody.data();
    props[3].ulPropTag = PR_MESSAGE_FLAGS;
    // A new draft starts out both read and unsent.
    props[3].Value.ul = MSGFLAG_READ | MSGFLAG_UNSENT;
    SPropValue recip[4] = {};
    recip[0].ulPropTag = PR_RECIPIENT_TYPE;
    recip[0].Value.ul = MAPI_TO;
    recip[1].ulPropTag = PR_ADDRTYPE;
    recip[1].Value.lpszW = wSmtp.data();
    recip[2].ulPropTag = PR_EMAIL_ADDRESS;
    recip[2].Value.lpszW = wTo.data();
    recip[3].ulPropTag = PR_DISPLAY_NAME;
    // The address is also used as the display name, since only an address is given.
    recip[3].Value.lpszW = wTo.data();
    ADRLIST list{};
    list.cEntries = 1;
    list.aEntries[0].cValues = 4;
    list.aEntries[0].rgPropVals = recip;
    if (FAILED(m->SetProps(4, props, nullptr)) || FAILED(m->ModifyRecipients(MODRECIP_ADD, &list)) ||
        FAILED(m->SaveChanges(0)))
        return Fail("cannot write the message");
    // The entry id is read only after SaveChanges has committed the message.
    Props ids;
    if (FAILED(Get(m.p, {PR_ENTRYID}, &ids)))
        return Fail("cannot read the new message");
    Record r;
    r.Text("entryid", Hex(ids.Bytes(PR_ENTRYID)));
    r.Text("folder", Hex(drafts));
    PrintRecord(r);
    return 0;
}

// Reads the file, refusing one larger than kMaxEmlBytes, and imports it into the folder at path.
// Each failure reason from ReadFileLimited or ImportEml is passed to Fail unchanged.
int CmdImportEml(Handset& h, const std::string& storeName, const std::string& path,
                 const std::string& file)
{
    Ref<IMsgStore> store;
    std::string folderId, mime, why;
    if (!h.OpenStoreByName(storeName, &store.p))
        return Fail("no store " + storeName);
    if (!h.OpenFolderPath(store.p, path, &folderId))
        return Fail("no folder " + path);
    if (!ReadFileLimited(file, kMaxEmlBytes, &mime, &why))
        return Fail(why);
    EmlImportResult result;
    if (!ImportEml(h, folderId, mime, &result, &why))
        return Fail(why);
    Record r;
    r.Text("entryid", Hex(result.entryId));
    r.Text("folder", Hex(folderId));
    r.Number("attachments", result.attachments);
    // The notes count is printed first, then each note under its own index.
    r.Number("notes", result.notes.size());
    for (size_t i = 0; i < result.notes.size(); ++i)
        r.Text("note." + std::to_string(i), result.notes[i]);
    PrintRecord(r);
    return 0;
}

int CmdExportEml(Handset& h, const std::string& id, const std::string& file)
{
    EmlExportResult result;
    std::string why;
    // Export and write share one reason string, so whichever step fails reports its own reason.
    if (!ExportEml(h, id, &result, &why) || !WriteFileWhole(file, result.mime, &why))
        return Fail(why);
    if (file == "-")
        return 0;  // standard output holds the message itself
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("file", file);
    r.Number("attachments", result.attachments);
    r.Number("skipped", result.skipped);
    PrintRecord(r);
    return 0;
}

// A directory entry for a non-SMTP sender or recipient.
int CmdAbAdd(Handset& h, const std::vector<std::string>& args)
{
    // args[0] is the command name, so texts starts at the first argument. For "ab-add a b c x y",
    // texts holds a, b, c, x, y, and the proxies are x and y.
    std::vector<std::u16string> texts;
    for (size_t i = 1; i < args.size(); ++i)
        texts.push_back(Utf8ToWide(args[i]));
    // The proxy pointers point into texts, which stays alive and unchanged until
    // CreateAddressBookEntry returns.
    std::vector<LPCWSTR> proxies;
    for (size_t i = 3; i < texts.size(); ++i)
        proxies.push_back(texts[i].c_str());
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    // RunMailCommand calls this only with at least three arguments, so texts[0] to texts[2] always
    // exist.
    if (FAILED(h.m_session->CreateAddressBookEntry(texts[0].c_str(), texts[1].c_str(),
                                                   texts[2].c_str(),
                                                   static_cast<ULONG>(proxies.size()),
                                                   proxies.data(), &cb, &id)))
        return Fail("cannot add the address-book entry");
    Record r;
    // The returned id is copied into a string before MAPIFreeBuffer releases the buffer.
    r.Text("entryid", Hex(std::string(reinterpret_cast<const char*>(id), cb)));
    MAPIFreeBuffer(id);
    PrintRecord(r);
    return 0;
}

// Opens the entry in the session's address book and prints its name, address type, address and
// each proxy address.
int CmdAbShow(Handset& h, const std::string& id)
{
    Ref<IAddrBook> book;
    if (FAILED(h.m_session->OpenAddressBook(0, nullptr, 0, &book.p)))
        return Fail("cannot open the address book");
    ULONG type = 0;
    Ref<IUnknown> unk;
    if (FAILED(book->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, 0, &type, &unk.p)))
        return Fail("no address-book entry " + Hex(id));
    Props p;
    if (FAILED(Get(static_cast<IMailUser*>(unk.p),
                   {PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS, PR_EMS_AB_PROXY_ADDRESSES}, &p)))
        return Fail("cannot read the entry");
    Record r;
    r.Text("entryid", Hex(id));
    r.Text("name", p.Text(PR_DISPLAY_NAME));
    r.Text("addrtype", p.Text(PR_ADDRTYPE));
    r.Text("address", p.Text(PR_EMAIL_ADDRESS));
    const SPropValue* v = p.Find(PR_EMS_AB_PROXY_ADDRESSES);
    // An entry without the proxy property shows zero proxies.
    const ULONG n = v ? v->Value.MVszW.cValues : 0;
    r.Number("proxies", n);
    for (ULONG i = 0; i < n; ++i)
        r.Text("proxy." + std::to_string(i), WideToUtf8(v->Value.MVszW.lppszW[i]));
    PrintRecord(r);
    return 0;
}

}  // namespace

// What the mail program's entry points answered, in words.
static int MailProgramResult(HRESULT hr)
{
    // Only S_OK counts as success. Any other value, other success codes included, goes to Fail
    // with its hex code.
    if (hr == S_OK) {
        Record r;
        r.Text("result", "recorded in the journal");
        PrintRecord(r);
        return 0;
    }
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    // MAPI_E_NOT_FOUND gets its own wording; the hex code appears only in the general message.
    if (hr == MAPI_E_NOT_FOUND)
        return Fail("the mail program found no such store, folder, message or account");
    return Fail(std::string("the mail program refused the call (") + code + ")");
}

int RunJournal()
{
    // Every line is read with a JSON parser: a line that is not one JSON object (a
    // torn last line, or text put there by hand) is counted and left out, so --json
    // always prints one valid document.
    std::ifstream f(DeviceRoot() + "/" + plat::kJournalFileName, std::ios::binary);
    json_t* events = json_array();
    size_t skipped = 0;
    std::string line;
    // If the journal file cannot be opened, no lines are read, and the result is an empty journal.
    while (std::getline(f, line)) {
        // Empty lines are passed over without being counted as skipped.
        if (line.empty())
            continue;
        json_error_t err;
        json_t* e = json_loadb(line.data(), line.size(), JSON_ALLOW_NUL, &err);
        // An event must also have a string "kind", which the text output below prints without
        // checking again.
        if (!json_is_object(e) || !json_is_string(json_object_get(e, "kind"))) {
            json_decref(e);
            ++skipped;
            continue;
        }
        json_array_append_new(events, e);
    }
    if (g_json) {
        // The "o" format hands the events array to doc, so in this branch only doc is released.
        json_t* doc = json_pack("{s:o,s:I}", "journal", events, "skipped",
                                static_cast<json_int_t>(skipped));
        char* text = json_dumps(doc, JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER);
        std::printf("%s\n", text ? text : "{}");
        std::free(text);
        json_decref(doc);
        return 0;
    }
    std::printf("journal: %zu\n", json_array_size(events));
    size_t i;
    json_t* e;
    json_array_foreach(events, i, e) {
        // An event without a string wall time prints "?" in its place. A line looks like "  <wall>
        // <kind> pid=12 key="text" n=3".
        const char* wall = json_string_value(json_object_get(e, "wall"));
        std::string text = std::string("  ") + (wall ? wall : "?") + " " +
                           json_string_value(json_object_get(e, "kind"));
        json_t* pid = json_object_get(e, "pid");
        if (json_is_integer(pid))
            text += " pid=" + std::to_string(json_integer_value(pid));
        const char* key;
        json_t* v;
        json_object_foreach(json_object_get(e, "fields"), key, v) {
            text += std::string(" ") + key + "=";
            // String field values go through JsonString, integers print as numbers, and any other
            // value prints as "?".
            if (json_is_string(v))
                text += JsonString(std::string(json_string_value(v), json_string_length(v)));
            else if (json_is_integer(v))
                text += std::to_string(json_integer_value(v));
            else
                text += "?";
        }
        std::printf("%s\n", text.c_str());
    }
    if (skipped)
        std::printf("skipped: %zu (not one JSON object each)\n", skipped);
    // In the text branch the events array is still owned here and is released at the end.
    json_decref(events);
    return 0;
}

int RunMailCommand(const std::vector<std::string>& args)
{
    // Only these names are handled here. Any other command returns kNotMine before the message
    // store is opened.
    static const char* const kMine[] = {"stores",  "folders", "list",    "show",
                                        "read",    "unread",  "delete",  "move",
                                        "request-message",    "request-attachment",
                                        "compose", "send",    "import-eml", "export-eml",
                                        "ab-add",  "ab-show", "mail-folder", "mail-show",
                                        "mail-compose"};
    const std::string cmd = args.empty() ? "" : args[0];
    bool mine = false;
    for (const char* c : kMine)
        mine = mine || cmd == c;
    if (!mine)
        return kNotMine;
    // args cannot be empty here, because an empty command matches no name. So n is the number of
    // arguments after the command.
    const size_t n = args.size() - 1;
    // Parses argument i as a hex entry id. It fails when the argument is absent or is not valid
    // hex.
    auto id = [&](size_t i, std::string* out) { return i < args.size() && Unhex(args[i], out); };

    Handset h;
    if (!h.Open())
        return Fail("cannot open the message store");
    std::string eid, other;

    // Each branch checks its own argument count. A known command with the wrong count falls
    // through to Usage at the end.
    if (cmd == "stores" && n == 0) {
        std::vector<std::pair<std::string, std::string>> stores;
        if (!h.Stores(&stores))
            return Fail("cannot read the store table");
        std::vector<Record> out;
        for (const auto& s : stores) {
            Record r;
            r.Text("name", s.second);
            r.Text("entryid", Hex(s.first));
            out.push_back(r);
        }
        PrintList("stores", out);
        return 0;
    }
    if (cmd == "folders" && n == 1) {
        Ref<IMsgStore> store;
        if (!h.OpenStoreByName(args[1], &store.p))
            return Fail("no store " + args[1]);
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        // A zero-length entry id opens the store's root folder, whose subfolders Walk lists
        // depth-first with slash paths.
        if (FAILED(store->OpenEntry(0, nullptr, nullptr, 0, &type, &unk)))
            return Fail("cannot open the store's folders");
        std::vector<Record> out;
        h.Walk(static_cast<IMAPIFolder*>(unk), "", &out);
        unk->Release();
        PrintList("folders", out);
        return 0;
    }
    if (cmd == "list" && n == 2)
        return CmdList(h, args[1], args[2]);
    if (cmd == "show" && n == 1)
        return id(1, &eid) ? CmdShow(h, eid) : Usage();
    if ((cmd == "read" || cmd == "unread") && n == 1)
        return id(1, &eid) ? CmdSetRead(h, eid, cmd == "read") : Usage();
    if ((cmd == "delete" || cmd == "send") && n == 1) {
        if (!id(1, &eid))
            return Usage();
        // delete and send move the message to the Deleted Items or the Outbox of the store that
        // holds it.
        const ULONG tag = cmd == "delete" ? PR_IPM_WASTEBASKET_ENTRYID : PR_IPM_OUTBOX_ENTRYID;
        if (!h.SpecialFolder(eid, tag, &other))
            return Fail(cmd == "delete" ? "the store has no Deleted Items" : "the store has no Outbox");
        return CmdMoveTo(h, eid, other);
    }
    if (cmd == "move" && n == 2) {
        if (!id(1, &eid))
            return Usage();
        Ref<IMsgStore> store;
        // The target path is looked up in the store that holds the message, not in a named store.
        if (!h.OpenStoreOf(eid, &store.p) || !h.OpenFolderPath(store.p, args[2], &other))
            return Fail("no folder " + args[2]);
        return CmdMoveTo(h, eid, other);
    }
    if (cmd == "request-message" && n == 1)
        return id(1, &eid) ? CmdRequestMessage(h, eid) : Usage();
    if (cmd == "request-attachment" && n == 2) {
        char* end = nullptr;
        // errno is cleared so that an overflow reported by strtoul can be detected.
        errno = 0;
        const unsigned long number = std::strtoul(args[2].c_str(), &end, 10);
        // Rejects a missing or invalid id, overflow, trailing characters, an empty number, a
        // leading minus (which strtoul would otherwise wrap) and values wider than a ULONG. "7"
        // passes, while "7x", "-1" and "" lead to Usage.
        if (!id(1, &eid) || errno || *end || args[2].empty() || args[2][0] == '-' ||
            number > 0xFFFFFFFFul)
            return Usage();
        return CmdRequestAttachment(h, eid, static_cast<ULONG>(number));
    }
    if (cmd == "compose" && n >= 1) {
        std::string to, subject, body;
        // Options follow the store name in pairs. An option without a value, or an unknown option,
        // gives Usage, and a repeated option keeps its last value.
        for (size_t i = 2; i < args.size(); ++i) {
            if (i + 1 >= args.size())
                return Usage();
            if (args[i] == "--to")
                to = args[++i];
            else if (args[i] == "--subject")
                subject = args[++i];
            else if (args[i] == "--body")
                body = args[++i];
            else
                return Usage();
        }
        // A recipient is required; the subject and body may stay empty.
        if (to.empty())
            return Usage();
        return CmdCompose(h, args[1], to, subject, body);
    }
    if (cmd == "ab-add" && n >= 3)
        return CmdAbAdd(h, args);
    if (cmd == "ab-show" && n == 1)
        return id(1, &eid) ? CmdAbShow(h, eid) : Usage();
    if (cmd == "import-eml" && n == 3)
        return CmdImportEml(h, args[1], args[2], args[3]);
    if (cmd == "export-eml" && n == 2)
        return id(1, &eid) ? CmdExportEml(h, eid, args[2]) : Usage();
    if (cmd == "mail-folder" && n == 2) {
        Ref<IMsgStore> store;
        if (!h.OpenStoreByName(args[1], &store.p))
            return Fail("no store " + args[1]);
        if (!h.OpenFolderPath(store.p, args[2], &other))
            return Fail("no folder " + args[2]);
        // The folder's entry id is handed to the mail program as its raw bytes and length.
        return MailProgramResult(plat::MailSwitchToFolder(
            static_cast<ULONG>(other.size()), reinterpret_cast<LPENTRYID>(other.data())));
    }
    if (cmd == "mail-show" && n == 1) {
        if (!id(1, &eid))
            return Usage();
        return MailProgramResult(plat::MailDisplayMessage(
            static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data())));
    }
    if (cmd == "mail-compose" && n >= 1) {
        // mail-compose takes --to and --subject but no body. Both may stay empty strings.
        std::u16string account = Utf8ToWide(args[1]), to, subject;
        for (size_t i = 2; i < args.size(); ++i) {
            if (i + 1 >= args.size())
                return Usage();
            if (args[i] == "--to")
                to = Utf8ToWide(args[++i]);
            else if (args[i] == "--subject")
                subject = Utf8ToWide(args[++i]);
            else
                return Usage();
        }
        plat::MailComposeRecord rec;
        rec.dwFlags = plat::kMailComposeAccountIsName;
        // The record points into these local strings, which stay alive until MailComposeMessage
        // returns.
        rec.pszAccount = account.c_str();
        rec.pszTo = to.c_str();
        rec.pszSubject = subject.c_str();
        return MailProgramResult(plat::MailComposeMessage(&rec));
    }
    return Usage();
}

}  // namespace handset
