// CMapiImpl: mail in the message store. Reading a message into a CMail (sender and
// recipients, dates, flags, bodies, attachments, report texts), writing a CMail into
// a message (and submitting it from the Outbox), attachments, folder listings and
// the store-wide reply address and signature.
#include <algorithm>
#include <cstring>

#include "Items/Attachment.h"
#include "Items/ItemDigest.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/EmailAddress.h"
#include "MAPI/src/pimstore/HtmlText.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"

using namespace plat;
using namespace pimimpl;

namespace {

// Moves mail between MAPI messages and the CMail item model in both directions, and lists folder
// contents for sync. ReadMessage pulls one message's properties, recipients, bodies and
// size-limited attachments into a new CMail; delivery, non-delivery and read reports get a
// generated text body instead. SetMail and AddMail write a CMail's flags, sender, recipients,
// bodies and attachments into a message, and a message added to the Outbox is reopened and
// submitted afterwards. GetFolderDB scans a contents table into MAPIItem descriptors and digests,
// queuing download requests it finds. Account values such as tag-line ids, rules and signature are
// read under m_accountLock before any store call uses them.
constexpr ULONG kVerbReply = 102;
constexpr ULONG kVerbReplyAll = 103;
constexpr ULONG kVerbForward = 104;
// The three importance values are the ones PR_IMPORTANCE holds; SetMail writes Normal when neither
// importance bit is set on the mail.
constexpr ULONG kImportanceLow = 0;
constexpr ULONG kImportanceNormal = 1;
constexpr ULONG kImportanceHigh = 2;
// Cleared from Descr.Flags before a replied or forwarded bit is set, so an item never carries both
// verb marks at once.
constexpr uint32_t kDescrVerbMask = 0x18;
constexpr ULONG kDraftsFlags = 0x28;
constexpr ULONG kUnreadFlags = 0x20000;
// A truncated-attachment size above this is reported as 0 rather than as the size itself.
constexpr unsigned kTruncatedLimit = 1000000;
// Placed between the body and the tag line that AppendTagLine adds to outgoing mail.
constexpr const WCHAR* kTagSeparator = u"\r\n-----------------------------\r\n";

// Substring test, so report classes such as "REPORT.IPM.Note.NDR" also count as mail and reach the
// report branches of ReadMessage.
bool ClassIsMail(const CRMString& cls)
{
    return cls.Find(u"IPM.Note") >= 0 || cls.Find(u"IPM.Schedule.Meeting") >= 0;
}

// Whether a message class belongs in a folder of this kind.
bool PassesFolderTest(const CRMString& cls, FOLDER_TYPE type)
{
    // The mail-like kinds, given here as the numbers 1 to 6, accept any class containing
    // "IPM.Note" or "IPM.Schedule.Meeting."; every other kind needs an exact, case-sensitive class
    // match, and unknown kinds reject everything.
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        return cls.Find(u"IPM.Note") >= 0 || cls.Find(u"IPM.Schedule.Meeting.") >= 0;
    case FOLDER_TYPE_CALENDAR:
        return cls.Compare(u"IPM.Appointment") == 0;
    case FOLDER_TYPE_TASKS:
        return cls.Compare(u"IPM.Task") == 0;
    case FOLDER_TYPE_CONTACTS:
        return cls.Compare(u"IPM.Contact") == 0;
    case FOLDER_TYPE_NOTES:
        return cls.Compare(u"IPM.StickyNote") == 0;
    default:
        return false;
    }
}

// The name before "&&<" (the server appends its own data after it).
CRMString CutName(const CRMString& name)
{
    // Example: "report.pdf&&<x>" gives "report.pdf"; a name without the marker comes back
    // unchanged.
    const int cut = name.Find(u"&&<");
    return cut >= 0 ? name.Left(cut) : name;
}

CRMString DateText(const SPropValue* v)
{
    // A date whose year is zero (no property, or one that did not convert) leaves the zeroed
    // buffer untouched, so the result is an empty string.
    const SYSTEMTIME st = StoreDate(v);
    WCHAR buffer[CRMUtils::kDateChars + 8] = {};
    if (st.wYear)
        CRMUtils::GetDate(st, buffer);
    return CRMString(buffer);
}

FILETIME FileTimeOf(const SYSTEMTIME& st)
{
    FILETIME ft{};
    // Any failed conversion yields an all-zero FILETIME instead of a partly written one.
    if (!ToFileTime(st, ft))
        ft = FILETIME{};
    return ft;
}

IMessage* AsMessage(IUnknown* object, Ref<IMessage>& holder)
{
    // The interface reference lands in the caller's holder, so the returned pointer is valid only
    // while that holder lives; a null object or a failed query gives nullptr.
    if (!object || FAILED(object->QueryInterface(IID_IMessage, holder.outVoid())))
        return nullptr;
    return holder.get();
}

}  // namespace

// ------------------------------------------------------------------ streams

bool CMapiImpl::ReadStreamText(IMAPIProp* object, ULONG tag, CRMString& text, bool* present)
{
    *present = false;
    // Both outputs are reset first, so every failure path leaves an empty text.
    text = CRMString();
    Ref<IStream> stream;
    const HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, stream.outUnknown());
    // A missing property counts as success with *present false, letting callers treat an absent
    // body as empty instead of as an error.
    if (hr == MAPI_E_NOT_FOUND)
        return true;
    if (FAILED(hr))
        return false;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return false;
    const ULONGLONG bytes = stat.cbSize.QuadPart;
    // Streams over 2 GB are rejected, which keeps the byte count within the int and ULONG
    // arithmetic below.
    if (bytes > 0x7FFFFFFFull)
        return false;
    // The stream holds UTF-16, two bytes per character; an odd trailing byte is dropped. Example:
    // 10 bytes give 5 characters, and the buffer is sized for 6 to leave room for the terminator.
    const int chars = static_cast<int>(bytes / 2);
    WCHAR* buffer = text.GetBuffer(chars + 1);
    ULONG got = 0;
    if (chars && FAILED(stream->Read(buffer, static_cast<ULONG>(chars) * 2, &got))) {
        text.ReleaseBuffer(0);
        return false;
    }
    // The length comes from the bytes actually read, so a short read gives a shorter text rather
    // than garbage.
    text.ReleaseBuffer(static_cast<int>(got / 2));
    *present = true;
    return true;
}

bool CMapiImpl::WriteStream(IMAPIProp* object, ULONG tag, const void* data, ULONG bytes, HRESULT* commitResult)
{
    // Preset so the caller sees S_OK when an early failure happens before Commit is reached.
    if (commitResult)
        *commitResult = S_OK;
    Ref<IStream> stream;
    // MAPI_CREATE | MAPI_MODIFY opens the property for writing and creates it if it does not exist
    // yet.
    if (FAILED(object->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY, stream.outUnknown())))
        return false;
    ULONG written = 0;
    // Zero bytes skip the write but still commit, which leaves the property present and empty; a
    // short write fails without committing.
    if (bytes && (FAILED(stream->Write(data, bytes, &written)) || written != bytes))
        return false;
    const HRESULT hr = stream->Commit(0);
    if (commitResult)
        *commitResult = hr;
    return SUCCEEDED(hr);
}

// ------------------------------------------------------------------ reading

CRMString CMapiImpl::ResolveSmtpAddress(const SBinary& entryId, bool* ok)
{
    *ok = false;
    Ref<IAddrBook> book;
    // Without a session there is no address book, and the result is empty with *ok false.
    if (!m_pSession || FAILED(m_pSession->OpenAddressBook(0, nullptr, 0, book.out())))
        return CRMString();
    ULONG objType = 0;
    Ref<IUnknown> entry;
    // Only mail-user entries carry proxy addresses; distribution lists and other entry types give
    // an empty result.
    if (FAILED(book->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, 0, &objType,
                               entry.out())) ||
        objType != MAPI_MAILUSER)
        return CRMString();
    auto* user = static_cast<IMailUser*>(entry.get());
    ULONG n = 0;
    Block<SPropValue> vals;
    // A single requested tag must come back as exactly one value carrying that tag; an error-typed
    // value fails this check.
    if (FAILED(GetProps(user, Tags{PR_EMS_AB_PROXY_ADDRESSES}, &n, vals)) || n != 1 ||
        vals[0].ulPropTag != PR_EMS_AB_PROXY_ADDRESSES)
        return CRMString();
    const SWStringArray& list = vals[0].Value.MVszW;
    for (ULONG i = 0; i < list.cValues; ++i) {
        const CRMString proxy(list.lppszW[i]);
        if (proxy.Left(5).CompareNoCase(u"SMTP:") == 0) {
            *ok = true;
            return proxy.Mid(5);
        }
    }
    return CRMString();
}

bool CMapiImpl::ReadRecipients(IMessage* message, CMail& mail)
{
    Ref<IMAPITable> table;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, table.out())))
        return false;
    if (FAILED(table->SetColumns(
            Tags{PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS, PR_ENTRYID, PR_RECIPIENT_TYPE}.get(), 0)))
        return false;
    // Rows are fetched one at a time until an empty batch marks the end of the table; a query
    // error discards nothing already added to the mail but reports failure.
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())))
            return false;
        if (rows.count() == 0)
            return true;
        const SRow& row = rows[0];
        EmailAddress addr(PropText(FindProp(row, PR_EMAIL_ADDRESS)), PropText(FindProp(row, PR_DISPLAY_NAME)));
        const CRMString type = PropText(FindProp(row, PR_ADDRTYPE));
        const SPropValue* eid = FindProp(row, PR_ENTRYID);
        // Entries whose address type is not SMTP carry a non-SMTP address, so it is replaced by
        // the SMTP proxy from the address book; if that lookup fails the address becomes empty.
        if (!type.IsEmpty() && type.CompareNoCase(u"SMTP") != 0 && eid) {
            bool ok = false;
            addr.m_Address = ResolveSmtpAddress(eid->Value.bin, &ok);
        }
        CRMString text = addr.ToString();
        // With a name but no address, the text becomes a quoted name followed by empty angle
        // brackets, so the name survives instead of the entry being lost.
        if (addr.m_Address.IsEmpty() && !addr.m_Name.IsEmpty())
            text = u"\"" + addr.m_Name + u"\" <>";
        switch (PropLong(FindProp(row, PR_RECIPIENT_TYPE))) {
        case MAPI_TO:
            mail.GetTo().Add(text);
            break;
        case MAPI_CC:
            mail.GetCc().Add(text);
            break;
        case MAPI_BCC:
            mail.GetBcc().Add(text);
            break;
        // Recipient types other than To, Cc and Bcc are dropped.
        default:
            break;
        }
    }
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetMail(IUnknown* message, CItemBase** out, MAPIItem& item, unsigned int flags,
                                          FOLDER_TYPE folderType)
{
    // Plain reads never append the tag line; only the Outbox path passes outgoing as true.
    return ReadMessage(message, out, item, flags, folderType, false);
}

MSG_INTERFACE_RET_CODE CMapiImpl::ReadMessage(IUnknown* object, CItemBase** out, MAPIItem& item,
                                              unsigned int flags, FOLDER_TYPE folderType, bool outgoing)
{
    PIMLOG(3) << "Start: GetMail\r\n";
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    // On any failure *out is left untouched; on success it receives a new CMail that the caller
    // then owns.
    if (!message || !out) {
        PIMLOG(3) << "end: GetMail(1)\r\n";
        return MSG_INTERFACE_RET_FAILED;
    }
    ULONG n = 0;
    Block<SPropValue> vals;
    const HRESULT hr = GetProps(message,
                                Tags{PR_MESSAGE_CLASS, PR_SUBJECT, PR_MESSAGE_FLAGS, PR_CREATION_TIME,
                                     PR_LAST_MODIFICATION_TIME, PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME,
                                     PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_SENDER_ADDRTYPE, PR_SENDER_ENTRYID,
                                     PR_RECEIVED_BY_NAME, PR_RECEIVED_BY_ENTRYID, PR_RECEIVED_BY_EMAIL_ADDRESS,
                                     PR_TRANSPORT_MESSAGE_HEADERS, PR_RTF_IN_SYNC, PR_LAST_VERB_EXECUTED,
                                     PR_IMPORTANCE},
                                &n, vals);
    if (FAILED(hr)) {
        PIMLOG(3) << "end: GetMail(3)\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    auto prop = [&](ULONG tag) { return FindProp(vals.get(), n, tag); };
    const CRMString cls = PropText(prop(PR_MESSAGE_CLASS));
    // Non-mail classes are refused with the same store error and log text as a failed property
    // read.
    if (!ClassIsMail(cls)) {
        PIMLOG(3) << "end: GetMail(3)\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    auto* mail = new CMail;
    mail->SetSubject(PropText(prop(PR_SUBJECT)));
    unsigned mailFlags = 0;
    if (PropLong(prop(PR_MESSAGE_FLAGS)) & MSGFLAG_READ)
        mailFlags |= CMail::kMailRead;
    mail->SetCreationDate(StoreDate(prop(PR_CREATION_TIME)));
    mail->SetModificationDate(StoreDate(prop(PR_LAST_MODIFICATION_TIME)));
    mail->SetDeliveryDate(StoreDate(prop(PR_MESSAGE_DELIVERY_TIME)));
    mail->SetSendDate(StoreDate(prop(PR_CLIENT_SUBMIT_TIME)));

    EmailAddress sender(PropText(prop(PR_SENDER_EMAIL_ADDRESS)), PropText(prop(PR_SENDER_NAME)));
    const CRMString addrType = PropText(prop(PR_SENDER_ADDRTYPE));
    const SPropValue* senderId = prop(PR_SENDER_ENTRYID);
    // Same resolution rule as for recipients: a non-SMTP sender with an entry id gets its SMTP
    // proxy address, or an empty address if none is found.
    if (!addrType.IsEmpty() && addrType.CompareNoCase(u"SMTP") != 0 && senderId) {
        bool ok = false;
        sender.m_Address = ResolveSmtpAddress(senderId->Value.bin, &ok);
    }
    CRMString from = sender.ToString();
    if (sender.m_Address.IsEmpty() && !sender.m_Name.IsEmpty())
        from = u"\"" + sender.m_Name + u"\" <>";
    mail->SetFrom(from);

    if (const SPropValue* verb = prop(PR_LAST_VERB_EXECUTED)) {
        // Reply and reply-all both map to the single replied mark, written into the mail and into
        // the item's descriptor with the old verb bits cleared first.
        if (verb->Value.ul == kVerbReply || verb->Value.ul == kVerbReplyAll) {
            mailFlags |= CMail::kMailReplied;
            item.Descr.Flags = (item.Descr.Flags & ~kDescrVerbMask) | CMail::kMailReplied;
        } else if (verb->Value.ul == kVerbForward) {
            mailFlags |= CMail::kMailForwarded;
            item.Descr.Flags = (item.Descr.Flags & ~kDescrVerbMask) | CMail::kMailForwarded;
        }
    }
    // Importance bits are only OR'd into Descr.Flags, never cleared, so an earlier importance mark
    // on the item stays.
    if (const SPropValue* imp = prop(PR_IMPORTANCE)) {
        if (imp->Value.ul == kImportanceLow) {
            mailFlags |= CMail::kMailLowImportance;
            item.Descr.Flags |= CMail::kMailLowImportance;
        } else if (imp->Value.ul == kImportanceHigh) {
            mailFlags |= CMail::kMailHighImportance;
            item.Descr.Flags |= CMail::kMailHighImportance;
        }
    }
    mail->SetMailFlags(mailFlags);

    MSG_INTERFACE_RET_CODE result = MSG_INTERFACE_RET_OK;
    CRMString body;
    // Report classes are compared exactly and get a generated text body; for them no recipients,
    // HTML or attachments are read.
    if (cls.Compare(u"REPORT.IPM.Note.DR") == 0) {
        result = MakeDRBody(message, body);
        mail->SetBody(body);
    } else if (cls.Compare(u"REPORT.IPM.Note.NDR") == 0) {
        result = MakeNDRBody(message, body);
        mail->SetBody(body);
    } else if (cls.Compare(u"REPORT.IPM.Note.IPNRN") == 0) {
        result = MakeRNBody(message, body);
        mail->SetBody(body);
    } else {
        bool present = false;
        CRMString html;
        // Recipients, HTML and plain body are read in this order and the first failure stops the
        // chain; a missing body stream is not a failure.
        if (!ReadRecipients(message, *mail) || !ReadStreamText(message, PR_BODY_HTML, html, &present) ||
            !ReadStreamText(message, PR_BODY, body, &present)) {
            result = MSG_INTERFACE_RET_STORE_ERROR;
        } else {
            mail->SetHtmlBody(html);
            // Outgoing mail gets the tag line appended to its body, which also writes the changed
            // body back to the store.
            if (outgoing)
                AppendTagLine(message, body, item);
            mail->SetBody(body);
            ApplayAttachment(message, mail, item, flags, folderType);
        }
    }
    // A failed report body or store read discards the half-built mail so nothing leaks.
    if (result != MSG_INTERFACE_RET_OK) {
        delete mail;
        return result;
    }
    *out = mail;
    return MSG_INTERFACE_RET_OK;
}

// Fills the descriptor of a message a notification names.
static bool DescribeMessage(IMessage* message, MAPIItem& item, uint64_t parentId, DbgLogger* m_pLogger)
{
    ULONG n = 0;
    Block<SPropValue> vals;
    // Both the entry id and the instance key are expected; the instance key is kept only when its
    // slot carries that tag.
    if (FAILED(GetProps(message, Tags{PR_ENTRYID, PR_INSTANCE_KEY}, &n, vals)) || n != 2 ||
        vals[0].ulPropTag != PR_ENTRYID) {
        PIMLOG(1) << "GetMessageID failed, hr == " << static_cast<HRESULT>(MAPI_E_NOT_FOUND) << "\r\n";
        // When the message cannot give its entry id, the id already in the item is used instead;
        // with none there, the message cannot be identified.
        if (item.m_EntryID.isempty())
            return false;
        item.Descr.Local = MapiObjectId(item.m_EntryID);
        PIMLOG(1) << " trying new id " << item.Descr.Local << "\r\n";
    } else {
        item.m_EntryID = vals[0];
        if (vals[1].ulPropTag == PR_INSTANCE_KEY)
            item.m_InstanceKey = vals[1];
        item.Descr.Local = MapiObjectId(item.m_EntryID);
    }
    item.Descr.Parent = parentId;
    // Messages named by notifications have no server-side id yet.
    item.Descr.Remote = UNDEFINED_KEY;
    return true;
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetInBoxMsgDetails(const mapi_TEntryid&, IUnknown* object, CItemBase** out,
                                                     MAPIItem& item)
{
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    // The descriptor must be filled before reading because ReadMessage updates the item's flags in
    // place.
    if (!message || !DescribeMessage(message, item, FolderIdOfKind(MAPI_FOLDER_INBOX), m_pLogger))
        return MSG_INTERFACE_RET_FAILED;
    return ReadMessage(message, out, item, 0, FOLDER_TYPE_INBOX, false);
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetOutBoxMsgDetails(const mapi_TEntryid&, IUnknown* object, CItemBase** out,
                                                      MAPIItem& item)
{
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    if (!message || !DescribeMessage(message, item, FolderIdOfKind(MAPI_FOLDER_OUTBOX), m_pLogger))
        return MSG_INTERFACE_RET_FAILED;
    // Flags are reset so ReadMessage sets the verb and importance bits from the message alone.
    item.Descr.Flags = 0;
    return ReadMessage(message, out, item, 0, FOLDER_TYPE_OUTBOX, true);
}

bool CMapiImpl::AppendTagLine(IMessage* message, CRMString& body, MAPIItem& item)
{
    int tagId, tag2Id;
    {
        // Both ids are copied under the account lock so that the rest of the method runs without
        // holding it.
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        tagId = m_nTagLineId;
        tag2Id = m_nTagLine2Id;
    }
    if (tagId < 0 || tag2Id < 0)
        return false;
    const CRMString tag = LoadAppString(tagId);
    const CRMString tag2 = LoadAppString(tag2Id);
    if (tag.IsEmpty() || tag2.IsEmpty())
        return false;
    // If either tag text is already in the body, nothing is appended, so re-reading the same
    // outgoing message does not stack tag lines; the first tag is only used for this check.
    if (body.Find(static_cast<const WCHAR*>(tag)) >= 0 || body.Find(static_cast<const WCHAR*>(tag2)) >= 0)
        return false;
    // The caller's body is extended before the write, so it carries the tag line even if the store
    // write fails.
    body += kTagSeparator;
    body += tag2;
    body += u"\r\n";
    // The scope stays alive for the duration of the body write and is tied to the item's entry id.
    SuppressScope suppress(this, item.m_EntryID);
    return WriteStream(message, PR_BODY, static_cast<const WCHAR*>(body),
                       static_cast<ULONG>(body.GetLength()) * sizeof(WCHAR), nullptr);
}

// ------------------------------------------------------------------ report texts

MSG_INTERFACE_RET_CODE CMapiImpl::MakeNDRBody(IMessage* message, CRMString& text)
{
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    // The header and the recipient heading are always present; the original subject and sent time
    // are added only when the report has them.
    text = u"Your message did not reach some or all of the intended recipients.\r\n\r\n";
    ULONG n = 0;
    Block<SPropValue> vals;
    if (SUCCEEDED(GetProps(message, Tags{PR_ORIGINAL_SUBJECT, PR_ORIGINAL_SUBMIT_TIME}, &n, vals))) {
        if (const SPropValue* s = FindProp(vals.get(), n, PR_ORIGINAL_SUBJECT))
            text += u"\tSubject: " + PropText(s) + u"\r\n";
        if (const SPropValue* t = FindProp(vals.get(), n, PR_ORIGINAL_SUBMIT_TIME))
            text += u"\tSent: " + DateText(t) + u"\r\n\r\n";
    }
    text += u"The following recipient(s) could not be reached:\r\n\r\n";
    Ref<IMAPITable> table;
    // If the recipient table cannot be read, the text so far is still returned with success.
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, table.out())) ||
        FAILED(table->SetColumns(Tags{PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_REPORT_TEXT, PR_REPORT_TIME,
                                      PR_SUPPLEMENTARY_INFO}
                                     .get(),
                                 0)))
        return MSG_INTERFACE_RET_OK;
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())) || rows.count() == 0)
            break;
        const SRow& row = rows[0];
        const SPropValue* name = FindProp(row, PR_DISPLAY_NAME);
        // Each recipient is quoted by display name, or by e-mail address when the row has no name.
        text += u"\t'" + (name ? PropText(name) : PropText(FindProp(row, PR_EMAIL_ADDRESS))) + u"'";
        if (const SPropValue* t = FindProp(row, PR_REPORT_TIME))
            text += u" on " + DateText(t);
        text += u"\r\n";
        if (const SPropValue* r = FindProp(row, PR_REPORT_TEXT))
            text += u"\t" + PropText(r) + u"\r\n";
        // Supplementary info gets no trailing line break of its own.
        if (const SPropValue* s = FindProp(row, PR_SUPPLEMENTARY_INFO))
            text += u"\t" + PropText(s);
    }
    return MSG_INTERFACE_RET_OK;
}

static void ReportHeader(IMessage* message, CRMString& text)
{
    // Text is reset here, so callers append after the header; each of the three original-message
    // fields is optional.
    text = u"Your message\r\n\r\n";
    ULONG n = 0;
    Block<SPropValue> vals;
    if (FAILED(GetProps(message, Tags{PR_ORIGINAL_DISPLAY_TO, PR_ORIGINAL_SUBJECT, PR_ORIGINAL_SUBMIT_TIME}, &n,
                        vals)))
        return;
    if (const SPropValue* to = FindProp(vals.get(), n, PR_ORIGINAL_DISPLAY_TO))
        text += u"\tTo: " + PropText(to) + u"\r\n";
    if (const SPropValue* s = FindProp(vals.get(), n, PR_ORIGINAL_SUBJECT))
        text += u"\tSubject: " + PropText(s) + u"\r\n";
    if (const SPropValue* t = FindProp(vals.get(), n, PR_ORIGINAL_SUBMIT_TIME))
        text += u"\tSent: " + DateText(t) + u"\r\n\r\n";
}

MSG_INTERFACE_RET_CODE CMapiImpl::MakeDRBody(IMessage* message, CRMString& text)
{
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    // Same loop shape as the non-delivery text, but only name or address and report time are
    // listed, without quotes.
    ReportHeader(message, text);
    text += u"was delivered to the following recipient(s):\r\n\r\n";
    Ref<IMAPITable> table;
    if (FAILED(message->GetRecipientTable(MAPI_UNICODE, table.out())) ||
        FAILED(table->SetColumns(Tags{PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_REPORT_TIME}.get(), 0)))
        return MSG_INTERFACE_RET_OK;
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())) || rows.count() == 0)
            break;
        const SRow& row = rows[0];
        const SPropValue* name = FindProp(row, PR_DISPLAY_NAME);
        text += u"\t" + (name ? PropText(name) : PropText(FindProp(row, PR_EMAIL_ADDRESS)));
        if (const SPropValue* t = FindProp(row, PR_REPORT_TIME))
            text += u" on " + DateText(t);
        text += u"\r\n";
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::MakeRNBody(IMessage* message, CRMString& text)
{
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    ReportHeader(message, text);
    ULONG n = 0;
    Block<SPropValue> vals;
    // The report text and report time follow the header on one line, separated by a space.
    if (SUCCEEDED(GetProps(message, Tags{PR_REPORT_TEXT, PR_REPORT_TIME}, &n, vals))) {
        if (const SPropValue* r = FindProp(vals.get(), n, PR_REPORT_TEXT))
            text += PropText(r) + u" ";
        if (const SPropValue* t = FindProp(vals.get(), n, PR_REPORT_TIME))
            text += DateText(t);
    }
    return MSG_INTERFACE_RET_OK;
}

CRMString CMapiImpl::MakeAttRemovedStr(uint64_t size)
{
    int id;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        id = m_nRemovedNoticeId;
    }
    // A negative notice id means no notice is configured, and the result is empty.
    if (id < 0)
        return CRMString();
    CRMString number;
    // Example: a size of 2048 gives "\r\n", the notice text, " (2048)" and "\r\n".
    number.Format(u"%I64u", static_cast<unsigned long long>(size));
    return u"\r\n" + LoadAppString(id) + u" (" + number + u")" + u"\r\n";
}

// ------------------------------------------------------------------ attachments being read

bool CMapiImpl::GetMailAttachments(IMessage* message, std::vector<TAttacmentInfo>& out)
{
    // Cleared first; on a query failure part way through, the rows already collected stay in out
    // while false is returned.
    out.clear();
    Ref<IMAPITable> table;
    if (FAILED(message->GetAttachmentTable(0, table.out())))
        return false;
    if (FAILED(table->SetColumns(Tags{PR_ATTACH_SIZE, PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_METHOD,
                                      PR_ATTACH_SEND_IDENTITY, PR_ATTACH_MIME_TAG, PR_MSG_STATUS}
                                     .get(),
                                 0)))
        return false;
    // The extension-to-MIME table is a text file under the initialisation path, consulted only for
    // rows without a MIME tag.
    const CRMString table_path = m_InitPath + u"\\MimeConverter.txt";
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())))
            return false;
        if (rows.count() == 0)
            return true;
        const SRow& row = rows[0];
        TAttacmentInfo info;
        info.size = PropLong(FindProp(row, PR_ATTACH_SIZE));
        info.number = PropLong(FindProp(row, PR_ATTACH_NUM));
        info.status = PropLong(FindProp(row, PR_MSG_STATUS));
        info.fileName = PropText(FindProp(row, PR_ATTACH_FILENAME));
        // The send identity is kept as the full 64-bit value and later combined with the
        // attachment number into the attachment id.
        if (const SPropValue* id = FindProp(row, PR_ATTACH_SEND_IDENTITY))
            info.identity = static_cast<ULONGLONG>(id->Value.li.QuadPart);
        if (const SPropValue* mime = FindProp(row, PR_ATTACH_MIME_TAG))
            info.mime = PropText(mime);
        else
            info.mime = CRMUtils::FindMimeByExtension(info.fileName, table_path);
        out.push_back(info);
    }
}

bool CMapiImpl::AddRealAttachment(IMessage* message, const TAttacmentInfo& info, CAttachment& out)
{
    Ref<IAttach> attach;
    Ref<IStream> stream;
    // The attachment is opened by its number from the attachment table, and its binary data is
    // read as a stream.
    if (FAILED(message->OpenAttach(info.number, nullptr, 0, attach.out())) ||
        FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, stream.outUnknown())))
        return false;
    STATSTG stat{};
    // Data over 2 GB is refused, as in ReadStreamText, so the size fits the ULONG read count.
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > 0x7FFFFFFFull)
        return false;
    std::vector<unsigned char> data(static_cast<size_t>(stat.cbSize.QuadPart));
    ULONG got = 0;
    // The whole attachment is read in one call and any short read fails the attachment.
    if (!data.empty() && (FAILED(stream->Read(data.data(), static_cast<ULONG>(data.size()), &got)) ||
                          got != data.size()))
        return false;
    if (out.Add(info.fileName, info.mime, data.data(), static_cast<unsigned>(data.size())) != MESSAGE_ITEM_RET_OK)
        return false;
    // The id combines the send identity and the attachment number, so attachments without an
    // identity still get distinct ids.
    out.SetId(MapiAttachmentSendId(info.identity, info.number));
    return true;
}

void CMapiImpl::ApplayAttachment(IUnknown* object, CItemBase* data, const MAPIItem& item, unsigned int flags,
                                 FOLDER_TYPE folderType)
{
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    if (!message || !data)
        return;
    std::vector<TAttacmentInfo> rows;
    // A failed table read and a message without attachments both leave the item's attachments
    // untouched.
    if (!GetMailAttachments(message, rows) || rows.empty())
        return;
    CMASyncRules rules;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        m_Account.GetRulesForFolderType(folderType, rules);
    }
    // The smaller of the two rule limits is the byte budget for attachments read in automatic
    // mode.
    const unsigned budget = std::min(rules.m_nMaxAttachSize, rules.m_nAttachSize);
    std::vector<bool> take(rows.size(), false);
    unsigned remaining = budget;
    // Automatic mode takes attachments smallest first while they fit strictly inside the remaining
    // budget. Example: budget 100 and sizes 30, 50, 40 sort to 30, 40, 50; 30 and 40 are taken,
    // leaving 30, and 50 stops the loop because 30 <= 50.
    if (flags == 0) {
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows[a].size < rows[b].size; });
        for (size_t i : order) {
            if (rows[i].status & kAttNoData)
                continue;  // its data is not on the handset
            // Stopping at the first attachment that does not fit means any larger ones after it
            // are not considered either.
            if (remaining <= rows[i].size)
                break;
            remaining -= rows[i].size;
            take[i] = true;
        }
    } else {
        // An explicit request takes every attachment with data when the item names no attachment
        // cells, otherwise only the one whose number equals the first cell's Remote.
        const bool all = item.m_attachCells.GetSize() == 0;
        const uint64_t wanted = all ? UNDEFINED_KEY : item.m_attachCells[0].Remote;
        for (size_t i = 0; i < rows.size(); ++i)
            take[i] = !(rows[i].status & kAttNoData) && (all || rows[i].number == wanted);
    }
    CAttachmentArray converted;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!take[i])
            continue;
        CAttachment att;
        if (AddRealAttachment(message, rows[i], att))
            converted.Add(att);
        else
            take[i] = false;
    }
    // The truncation size is only set when at least one attachment is left out: the unspent budget
    // in automatic mode, the whole budget otherwise.
    if (std::find(take.begin(), take.end(), false) != take.end()) {
        unsigned truncated = flags == 0 ? remaining : budget;
        if (truncated > kTruncatedLimit)
            truncated = 0;
        data->SetTrunkedAttachSize(truncated);
    }
    data->SetAttachments(converted);
}

// ------------------------------------------------------------------ attachments being written

bool CMapiImpl::HaveAttachments(IMessage* message)
{
    Ref<IMAPITable> table;
    ULONG count = 0;
    // True only when the table opens, its row count is read, and that count is above zero.
    return SUCCEEDED(message->GetAttachmentTable(0, table.out())) && SUCCEEDED(table->GetRowCount(0, &count)) &&
           count > 0;
}

bool CMapiImpl::ClearAttachments(IMessage* message)
{
    std::vector<TAttacmentInfo> rows;
    if (!GetMailAttachments(message, rows))
        return false;
    // Deletion stops at the first failure, leaving the attachments before it already removed.
    for (const auto& r : rows)
        if (FAILED(message->DeleteAttach(r.number, 0, nullptr, 0)))
            return false;
    return true;
}

bool CMapiImpl::SetAttachments(IUnknown* object, const CItemBase* data, CDBItem& item)
{
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    if (!message || !data)
        return false;
    PIMLOG(3) << "Set attachments for " << item.Descr.Local << " " << item.Descr.Local << "\r\n";
    const CAttachmentArray& list = data->GetAttachments();
    for (int i = 0; i < list.GetSize(); ++i) {
        const CAttachment& a = list[i];
        CRMString name, mime;
        unsigned char* bytes = nullptr;
        unsigned int size = 0;
        a.Get(name, mime, &bytes, &size);
        // The name is taken from the attachment again and cut before "&&<", and the size from
        // GetSize, replacing what Get returned.
        name = CutName(a.GetName());
        size = a.GetSize();
        ULONG number = 0;
        Ref<IAttach> attach;
        // Every attachment gets a new MAPI attachment; a failure returns at once, leaving those
        // already created on the message.
        if (FAILED(message->CreateAttach(nullptr, 0, &number, attach.out())))
            return false;
        DbAttachCell cell;
        // The cell maps the store's attachment number to the id the attachment carries.
        cell.Local = number;
        cell.Remote = a.GetId();
        // Restricted attachments and those without data are stored by name and size only, with a
        // status marking that their data is absent.
        if (a.IsRestricted() || !bytes) {
            SPropValue props[3] = {TextProp(PR_ATTACH_FILENAME, name), LongProp(PR_ATTACH_SIZE, size),
                                   LongProp(PR_MSG_STATUS, kAttNoData)};
            if (!SetPropsChecked(attach.get(), 3, props)) {
                PIMLOG(0) << "att->SetProps(3, att_props, NULL)=" << static_cast<HRESULT>(E_FAIL) << "\r\n";
                return false;
            }
            item.m_attachCells.Add(cell);
            PIMLOG(3) << "!!!!Restricted attachment with ID: " << a.GetId() << " and name " << name
                      << " was added\r\n";
            continue;
        }
        SPropValue props[2] = {LongProp(PR_ATTACH_METHOD, ATTACH_BY_VALUE), TextProp(PR_ATTACH_FILENAME, name)};
        if (!SetPropsChecked(attach.get(), 2, props))
            return false;
        HRESULT commit = S_OK;
        // A failed data write downgrades the attachment to one without data rather than failing
        // the whole mail.
        if (!WriteStream(attach.get(), PR_ATTACH_DATA_BIN, bytes, size, &commit)) {
            // The data does not fit: keep the attachment known by name and size so
            // that the user can ask for it.
            PIMLOG(0) << "IStream cannot store attachment.\r\n";
            SPropValue restricted[2] = {LongProp(PR_ATTACH_SIZE, size), LongProp(PR_MSG_STATUS, kAttNoData)};
            if (!SetPropsChecked(attach.get(), 2, restricted))
                return false;
        }
        item.m_attachCells.Add(cell);
        PIMLOG(3) << "!!!!Real attachment with ID: " << a.GetId() << " and name " << name << " was added\r\n";
    }
    return true;
}

bool CMapiImpl::UpdateAttachments(IMessage* message, const CItemBase* data, CDBItem& item)
{
    PIMLOG(3) << "Set attachments for " << item.Descr.Local << " " << item.Descr.Local << "\r\n";
    // Nothing is written here: the message's existing attachments are only matched to the incoming
    // ones so the id map can be updated.
    std::vector<TAttacmentInfo> local;
    if (!GetMailAttachments(message, local))
        return false;
    const CAttachmentArray& list = data->GetAttachments();
    for (int i = 0; i < list.GetSize(); ++i) {
        const CRMString name = CutName(list[i].GetName());
        for (const auto& l : local) {
            // A match needs the same file name, ignoring case, and the same size; the first
            // matching local attachment wins and incoming attachments with no match are skipped.
            if (l.fileName.CompareNoCase(static_cast<const WCHAR*>(name)) != 0 || l.size != list[i].GetSize())
                continue;
            bool updated = false;
            // Every cell for that local number gets the new id; only when none exists is a new
            // cell added.
            for (int c = 0; c < item.m_attachCells.GetSize(); ++c)
                if (item.m_attachCells[c].Local == l.number) {
                    item.m_attachCells[c].Remote = list[i].GetId();
                    updated = true;
                }
            if (!updated) {
                DbAttachCell cell;
                cell.Local = l.number;
                cell.Remote = list[i].GetId();
                item.m_attachCells.Add(cell);
            }
            break;
        }
    }
    return true;
}

// ------------------------------------------------------------------ writing

MSG_INTERFACE_RET_CODE CMapiImpl::SetMail(IUnknown* object, CDBItem& item, const CItemBase* data,
                                          FOLDER_TYPE folderType, int)
{
    Ref<IMessage> holder;
    IMessage* message = AsMessage(object, holder);
    if (!message)
        return MSG_INTERFACE_RET_FAILED;
    // A null item means only the read state changes: the stored flags are read back, the read bit
    // follows the item, and Drafts keeps its extra bits.
    if (!data) {
        // Only the read state changes, either way.
        ULONG n = 0;
        Block<SPropValue> vals;
        if (FAILED(GetProps(message, Tags{PR_MESSAGE_FLAGS}, &n, vals)) || n != 1)
            return MSG_INTERFACE_RET_STORE_ERROR;
        ULONG flags = PropLong(&vals[0]);
        if (item.Descr.Flags & DB_FLAG_READ)
            flags |= MSGFLAG_READ;
        else
            flags &= ~MSGFLAG_READ;
        if (folderType == FOLDER_TYPE_DRAFTS)
            flags |= kDraftsFlags;
        SPropValue v = LongProp(PR_MESSAGE_FLAGS, flags);
        return SetPropsChecked(message, 1, &v) ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_STORE_ERROR;
    }
    const auto* mail = dynamic_cast<const CMail*>(data);
    if (!mail)
        return MSG_INTERFACE_RET_FAILED;
    // The item's read flag is made to follow the mail so the descriptor and the store agree after
    // the write.
    const bool read = (mail->GetMailFlags() & CMail::kMailRead) != 0;
    if (read)
        item.Descr.Flags |= DB_FLAG_READ;
    else
        item.Descr.Flags &= ~DB_FLAG_READ;

    CRMString body = mail->GetBody();
    CRMString html;
    if (!mail->GetHtmlBody().IsEmpty()) {
        unsigned codePage = 0;
        std::string charset;
        // The HTML from the server is decoded into text form; the code page and charset are only
        // logged.
        html = pimhtml::DecodeServerHtml(mail->GetHtmlBody(), &codePage, &charset);
        if (!charset.empty() && codePage != 65001)
            PIMLOG(3) << "Encoding - code page " << codePage << " charset '" << charset.c_str() << "'\r\n";
        // A mail with only HTML gets a plain body derived from it; the derived body is kept even
        // when HTML itself is then dropped as unsupported.
        if (body.IsEmpty() && !html.IsEmpty())
            body = pimhtml::HtmlToText(html);
        if (!IsHtmlSupported())
            html = CRMString();
    }
    // In truncated mode no HTML is stored at all.
    const bool trunk = mail->GetTrunkMode() != 0;
    if (trunk)
        html = CRMString();

    // Set before the other properties, in a separate call.
    SPropValue fromService = BoolProp(PR_CE_ITEM_FROM_SERVICE, true);
    if (!SetPropsChecked(message, 1, &fromService))
        return MSG_INTERFACE_RET_STORE_ERROR;

    // Read mail stores only the read bit; unread mail stores the unread flag value instead of
    // clearing a bit.
    ULONG msgFlags = read ? MSGFLAG_READ : kUnreadFlags;
    if (folderType == FOLDER_TYPE_DRAFTS)
        msgFlags |= kDraftsFlags;
    ULONG status = kMsgFromService;
    if (!body.IsEmpty())
        status |= kMsgHasBody;
    if (!html.IsEmpty())
        status |= kMsgHasHtml;
    ULONG n = 0;
    Block<SPropValue> eid;
    uint64_t messageId = UNDEFINED_KEY;
    // The entry id is needed to key the pending-download list; without it the key stays
    // UNDEFINED_KEY.
    if (SUCCEEDED(GetProps(message, Tags{PR_ENTRYID}, &n, eid)) && n == 1 && eid[0].ulPropTag == PR_ENTRYID)
        messageId = MapiObjectId(mapi_TEntryid(eid[0]));
    // A truncated body keeps the message marked as cut; a full body ends any pending whole-message
    // download for it.
    if (trunk)
        status = (status & 0x7FEFFFFF) | kMsgBodyCut;
    else
        RemoveDownload(messageId, UNDEFINED_KEY);

    // The sender is stored as name and address, so that reading it back gives the
    // same From text.
    const EmailAddress sender = EmailAddress::Parse(mail->GetFrom());
    const CRMString& fromName = sender.m_Name;
    const CRMString& fromAddress = sender.m_Address;
    const unsigned mf = mail->GetMailFlags();
    // High importance wins if both importance bits are set.
    const ULONG importance = (mf & CMail::kMailHighImportance) ? kImportanceHigh
                             : (mf & CMail::kMailLowImportance) ? kImportanceLow
                                                                : kImportanceNormal;
    std::vector<SPropValue> props = {
        TextProp(PR_SENDER_NAME, fromName),
        TextProp(PR_SENDER_EMAIL_ADDRESS, fromAddress),
        TextProp(PR_SENT_REPRESENTING_NAME, fromName),
        TextProp(PR_SENT_REPRESENTING_EMAIL_ADDRESS, fromAddress),
        TextProp(PR_SENDER_ADDRTYPE, u"SMTP"),
        TextProp(PR_SENT_REPRESENTING_ADDRTYPE, u"SMTP"),
        TextProp(PR_SUBJECT, mail->GetSubject()),
        TimeProp(PR_CREATION_TIME, FileTimeOf(mail->GetCreationDate())),
        TimeProp(PR_MESSAGE_DELIVERY_TIME, FileTimeOf(mail->GetDeliveryDate())),
        TimeProp(PR_CLIENT_SUBMIT_TIME, FileTimeOf(mail->GetSendDate())),
        TextProp(PR_MESSAGE_CLASS, u"IPM.Note"),
        LongProp(PR_MESSAGE_FLAGS, msgFlags),
        LongProp(PR_MSG_STATUS, status),
        LongProp(PR_IMPORTANCE, importance),
    };
    // Replied wins over forwarded if both bits are set, and a mail with neither leaves any
    // existing last-verb property as it is.
    if (mf & CMail::kMailReplied)
        props.push_back(LongProp(PR_LAST_VERB_EXECUTED, kVerbReply));
    else if (mf & CMail::kMailForwarded)
        props.push_back(LongProp(PR_LAST_VERB_EXECUTED, kVerbForward));
    if (!SetPropsChecked(message, static_cast<ULONG>(props.size()), props.data()))
        return MSG_INTERFACE_RET_STORE_ERROR;

    // Recipients: the old list goes, the mail's list comes.
    {
        Ref<IMAPITable> table;
        Rows rows;
        // All existing rows are read by row id and removed one at a time before the new list is
        // added.
        if (FAILED(message->GetRecipientTable(0, table.out())) ||
            FAILED(HrQueryAllRows(table.get(), Tags{PR_ROWID}.get(), nullptr, nullptr, 0, rows.out())))
            return MSG_INTERFACE_RET_STORE_ERROR;
        for (ULONG i = 0; i < rows.count(); ++i) {
            const SPropValue* rowId = FindProp(rows[i], PR_ROWID);
            if (!rowId)
                continue;
            SPropValue v = *rowId;
            ADRLIST remove{1, {{0, 1, &v}}};
            if (FAILED(message->ModifyRecipients(MODRECIP_REMOVE, &remove)))
                return MSG_INTERFACE_RET_STORE_ERROR;
        }
    }
    struct Recipient {
        ULONG type;
        CRMString address;
        CRMString name;
    };
    std::vector<Recipient> recipients;
    auto collect = [&](const CStringArray& list, ULONG type) {
        for (int i = 0; i < list.GetSize(); ++i) {
            EmailAddress a = EmailAddress::Parse(list[i]);
            // Addresses are stored lower-case, and entries whose address is empty after parsing
            // are dropped.
            a.m_Address.MakeLower();
            if (!a.m_Address.IsEmpty())
                recipients.push_back(Recipient{type, a.m_Address, a.m_Name});
        }
    };
    collect(mail->GetTo(), MAPI_TO);
    collect(mail->GetCc(), MAPI_CC);
    collect(mail->GetBcc(), MAPI_BCC);
    // Recipients beyond the row limit are cut, which drops Bcc first, then Cc, as they were
    // collected last.
    if (recipients.size() > kMaxRecipientRows)
        recipients.resize(kMaxRecipientRows);
    if (!recipients.empty()) {
        // Four property slots per recipient; the display name is last, so an empty name is left
        // out simply by counting three values.
        std::vector<SPropValue> values(recipients.size() * 4);
        std::vector<BYTE> listBytes(CbNewADRLIST(static_cast<ULONG>(recipients.size())));
        auto* list = reinterpret_cast<ADRLIST*>(listBytes.data());
        for (size_t i = 0; i < recipients.size(); ++i) {
            SPropValue* v = &values[i * 4];
            v[0] = LongProp(PR_RECIPIENT_TYPE, recipients[i].type);
            v[1] = TextProp(PR_ADDRTYPE, u"SMTP");
            v[2] = TextProp(PR_EMAIL_ADDRESS, recipients[i].address);
            v[3] = TextProp(PR_DISPLAY_NAME, recipients[i].name);
            list->aEntries[i].ulReserved1 = 0;
            list->aEntries[i].cValues = recipients[i].name.IsEmpty() ? 3 : 4;
            list->aEntries[i].rgPropVals = v;
        }
        ULONG rowsToAdd = static_cast<ULONG>(recipients.size());
        bool added = false;
        // On failure the add is retried with one entry fewer from the end each time. Example: if 5
        // recipients fail and 4 succeed, only the fifth is missing; with none added the write
        // fails.
        while (rowsToAdd > 0) {
            list->cEntries = rowsToAdd;
            if (SUCCEEDED(message->ModifyRecipients(MODRECIP_ADD, list))) {
                added = true;
                break;
            }
            --rowsToAdd;
        }
        if (!added)
            return MSG_INTERFACE_RET_STORE_ERROR;
    }

    // An empty body or HTML is not written, so an existing stream of that kind on the message is
    // left as it is.
    if (!body.IsEmpty() && !WriteStream(message, PR_BODY, static_cast<const WCHAR*>(body),
                                        static_cast<ULONG>(body.GetLength()) * sizeof(WCHAR), nullptr))
        return MSG_INTERFACE_RET_STORE_ERROR;
    if (!html.IsEmpty() && !WriteStream(message, PR_BODY_HTML, static_cast<const WCHAR*>(html),
                                        static_cast<ULONG>(html.GetLength()) * sizeof(WCHAR), nullptr))
        return MSG_INTERFACE_RET_STORE_ERROR;

    // A message that already has attachments only gets its id map refreshed; otherwise the mail's
    // attachments are created.
    const bool ok = HaveAttachments(message) ? UpdateAttachments(message, data, item)
                                             : SetAttachments(message, data, item);
    return ok ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_STORE_ERROR;
}

void CMapiImpl::ReadReplyAddressFromMail(const CMail& mail)
{
    // Only a mail with exactly one To recipient and no Cc or Bcc is taken as naming the reply
    // address.
    if (mail.GetTo().GetSize() != 1 || mail.GetCc().GetSize() != 0 || mail.GetBcc().GetSize() != 0)
        return;
    const EmailAddress a = EmailAddress::Parse(mail.GetTo()[0]);
    UpdateReplyAddr(a.m_Address);
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddMail(IMAPIFolder* folder, MAPIItem& item, const CItemBase* data,
                                          FOLDER_TYPE folderType)
{
    const auto* mail = dynamic_cast<const CMail*>(data);
    if (!mail || !folder)
        return MSG_INTERFACE_RET_FAILED;
    // The store lock is held for the whole add, including the Outbox submit.
    StoreLock store(this);
    bool missing;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        missing = m_bReplyAddrMissing;
    }
    // A missing reply address is learned from mail arriving in the Inbox.
    if (missing && folderType == FOLDER_TYPE_INBOX)
        ReadReplyAddressFromMail(*mail);

    Ref<IMessage> message;
    if (FAILED(folder->CreateMessage(nullptr, 0, message.out())) || !message)
        return MSG_INTERFACE_RET_STORE_ERROR;
    ULONG n = 0;
    Block<SPropValue> eid;
    // The entry id is read before the content is written so that a failed write can delete the new
    // message.
    if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, eid)) || n != 1 || eid[0].ulPropTag != PR_ENTRYID)
        return MSG_INTERFACE_RET_STORE_ERROR;
    const mapi_TEntryid entryId(eid[0]);
    // The scope lasts until AddMail returns, covering the write, the submit and any deletion of
    // this message.
    SuppressScope suppress(this, entryId);
    SBinary bin{entryId.size(), const_cast<BYTE*>(entryId.bytes())};
    // The list points into entryId's bytes and is used by both delete paths below, so entryId must
    // outlive it.
    ENTRYLIST list{1, &bin};

    MSG_INTERFACE_RET_CODE r = SetMail(message.get(), item, data, folderType, 0);
    if (r != MSG_INTERFACE_RET_OK) {
        // No half-written message stays behind for the server's resend to duplicate.
        folder->DeleteMessages(&list, 0, nullptr, 0);
        return r;
    }
    item.m_EntryID = entryId;
    item.Descr.Local = MapiObjectId(entryId);
    UpdateMTime(message.get(), item);
    // The write reference is released before the message is reopened for submitting.
    message.reset();

    if (folderType == FOLDER_TYPE_OUTBOX) {
        Ref<IMessage> again;
        const HRESULT hr = OpenMessage(entryId, true, again.out());
        HRESULT submitted = hr;
        if (FAILED(hr))
            PIMLOG(0) << "MAPI error, hr == " << hr << "\r\n";
        else
            submitted = again->SubmitMessage(0);
        if (SUCCEEDED(submitted)) {
            PIMLOG(2) << "**mail submitted\r\n";
            // After a successful submit the item is reported with state DELETE, as a copy that
            // carries no item data.
            auto* copy = new MAPIItem(item);
            copy->m_pItem = nullptr;
            copy->Descr.State = DB_STATE_DELETE;
            Report(copy);
        } else {
            PIMLOG(0) << "**attempt to send mail failed " << submitted << "\r\n";
            // On a failed submit the message is deleted and the add fails; the delete result is
            // only logged.
            SelfRestart();
            const HRESULT del = folder->DeleteMessages(&list, 0, nullptr, 0);
            PIMLOG(0) << "tried to delete message, hr " << del << "\r\n";
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
    }
    return MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ store-wide values

void CMapiImpl::UpdateReplyAddr(const CRMString& address)
{
    // An empty address changes nothing, including the missing flag.
    if (address.IsEmpty())
        return;
    CRMString lower = address;
    lower.MakeLower();
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        // The missing flag and the cached address change even when no store is open.
        m_bReplyAddrMissing = false;
        m_ReplyAddress = lower;
    }
    StoreLock store(this);
    if (!m_pMsgStore)
        return;
    const CRMString stored = u"<" + lower + u">";
    SPropValue v = TextProp(PR_EMAIL_ADDRESS, stored);
    SetPropsChecked(m_pMsgStore, 1, &v);
}

bool CMapiImpl::UpdateSignature()
{
    CRMString signature;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        signature = m_Signature;
    }
    if (!m_pMsgStore)
        return false;
    // Both the new-mail and reply signature switches follow whether the signature text is
    // non-empty.
    const bool use = !signature.IsEmpty();
    SPropValue props[3] = {TextProp(PR_CE_SIGNATURE, signature), BoolProp(PR_CE_USE_SIGNATURE, use),
                           BoolProp(PR_CE_USE_SIGNATURE_REPLY, use)};
    return SetPropsChecked(m_pMsgStore, 3, props);
}

// ------------------------------------------------------------------ folder listings

void CMapiImpl::CollectAttachmentRequests(IMessage* message, uint64_t messageId, std::vector<MAPIItem*>& out,
                                          bool onlyNew)
{
    Ref<IMAPITable> table;
    if (FAILED(message->GetAttachmentTable(0, table.out())) ||
        FAILED(table->SetColumns(Tags{PR_MSG_STATUS, PR_ATTACH_NUM, PR_ATTACH_SIZE}.get(), 0)))
        return;
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())) || rows.count() == 0)
            return;
        const SRow& row = rows[0];
        // Only attachments whose status marks them as requested make a download request.
        if (!(PropLong(FindProp(row, PR_MSG_STATUS)) & kAttRequested))
            continue;
        const ULONG number = PropLong(FindProp(row, PR_ATTACH_NUM));
        const bool pending = IsAlreadyDownloading(messageId, number);
        // With onlyNew, requests already being downloaded are skipped; otherwise they are reported
        // again, but added to the download list only once.
        if (onlyNew && pending)
            continue;
        if (!pending)
            AddDownload(messageId, number);
        // Each request is a heap item holding a heap attachment; whoever receives out must report
        // or delete both.
        auto* d = new MAPIItem;
        d->Descr.Type = ITEM_TYPE_ATTACHMENT;
        d->Descr.State = DB_STATE_GET;
        d->Descr.Local = number;
        d->Descr.Parent = messageId;
        d->Descr.Remote = UNDEFINED_KEY;
        // The size travels with the request, so that the engine can cap what it accepts.
        auto* att = new CAttachment;
        // The placeholder attachment carries no name, MIME type or data, only the size and the
        // attachment number as its id.
        att->Add(CRMString(), CRMString(), nullptr, PropLong(FindProp(row, PR_ATTACH_SIZE)));
        att->SetId(number);
        d->m_pItem = att;
        out.push_back(d);
    }
}

void CMapiImpl::CheckAttachmentsStatus(IMessage* message, ULONG status, uint64_t messageId,
                                       std::vector<MAPIItem*>& reports)
{
    // The per-attachment table is only opened when the message status says an attachment was
    // requested.
    if (status & kMsgAttachRequested)
        CollectAttachmentRequests(message, messageId, reports, false);
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetFolderDB(IMAPIFolder* folder, unsigned int kind, uint64_t folderId,
                                              std::vector<MAPIItem>& out, int countOnly)
{
    MESSAGE_ITEM_TYPE defaultType;
    switch (kind) {
    case MAPI_FOLDER_INBOX: case MAPI_FOLDER_OUTBOX: case MAPI_FOLDER_SENT: case MAPI_FOLDER_DELETED:
    case 10: case MAPI_FOLDER_DRAFTS:
        defaultType = ITEM_TYPE_MAIL;
        break;
    case MAPI_FOLDER_CALENDAR:
        defaultType = ITEM_TYPE_CALENDAR;
        break;
    case MAPI_FOLDER_CONTACTS:
        defaultType = ITEM_TYPE_CONTACT;
        break;
    case MAPI_FOLDER_NOTES:
        defaultType = ITEM_TYPE_NOTE;
        break;
    case MAPI_FOLDER_TASKS:
        defaultType = ITEM_TYPE_TASK;
        break;
    default:
        defaultType = ITEM_TYPE_UNKNOWN;
        break;
    }
    // Mail-specific columns are fetched only for mail folders; other folders get the four common
    // columns.
    const FOLDER_TYPE folderType = MapFolderType(static_cast<mapi_TFolderType>(kind));
    Ref<IMAPITable> table;
    HRESULT hr = folder->GetContentsTable(MAPI_UNICODE, table.out());
    if (FAILED(hr)) {
        PIMLOG(0) << "GetContentsTable failed, hr == " << hr << "\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    if (defaultType == ITEM_TYPE_MAIL)
        hr = table->SetColumns(Tags{PR_ENTRYID, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_CLASS, PR_INSTANCE_KEY,
                                    PR_MESSAGE_FLAGS, PR_SUBJECT, PR_MESSAGE_DELIVERY_TIME, PR_LAST_VERB_EXECUTED,
                                    PR_IMPORTANCE, PR_MSG_STATUS}
                                   .get(),
                               0);
    else
        hr = table->SetColumns(Tags{PR_ENTRYID, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_CLASS, PR_INSTANCE_KEY}.get(), 0);
    if (FAILED(hr)) {
        PIMLOG(0) << "GetContentsTable failed, hr == " << hr << "\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    std::vector<MAPIItem*> reports;
    // Frees the heap requests collected so far when the listing fails, so none are reported.
    auto dropReports = [&]() {
        for (MAPIItem* r : reports) {
            delete r->m_pItem;
            delete r;
        }
    };
    while (true) {
        Rows rows;
        // Rows come in batches until an empty batch.
        hr = table->QueryRows(kContentsBatch, 0, rows.out());
        if (FAILED(hr)) {
            // A listing that silently misses messages would make the engine delete
            // them on the server: the whole listing fails instead.
            PIMLOG(0) << "pHrQueryAllRows failed hr " << hr << "\r\n";
            dropReports();
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
        if (rows.count() == 0)
            break;
        for (ULONG i = 0; i < rows.count(); ++i) {
            const SRow& row = rows[i];
            const SPropValue* eidProp = FindProp(row, PR_ENTRYID);
            if (!eidProp)
                continue;
            const mapi_TEntryid entryId(*eidProp);
            Ref<IMessage> message;
            hr = OpenMessage(entryId, false, message.out());
            // A message that disappeared between the table read and the open is skipped instead of
            // failing the listing.
            if (hr == MAPI_E_NOT_FOUND)
                continue;  // gone between the table and the open
            if (FAILED(hr)) {
                PIMLOG(0) << "OpenEntry failed, hr == " << hr << "\r\n";
                dropReports();
                return MSG_INTERFACE_RET_STORE_ERROR;
            }
            MAPIItem d;
            d.m_EntryID = entryId;
            if (const SPropValue* key = FindProp(row, PR_INSTANCE_KEY))
                d.m_InstanceKey = *key;
            d.Descr.Local = MapiObjectId(entryId);
            const SPropValue* clsProp = FindProp(row, PR_MESSAGE_CLASS);
            const CRMString cls = PropText(clsProp);
            MESSAGE_ITEM_TYPE type = defaultType;
            // A row without a class keeps the folder's default type; meeting classes and tasks or
            // notes are typed by class before the folder test, which only filters the rest.
            if (clsProp) {
                if (cls.CompareNoCase(u"IPM.Schedule.Meeting.Request") == 0 ||
                    cls.CompareNoCase(u"IPM.Schedule.Meeting.Canceled") == 0)
                    type = ITEM_TYPE_MEETING_REQUEST;
                else if (cls.Find(u"IPM.Schedule.Meeting.Resp.") >= 0)
                    type = ITEM_TYPE_MEETING_RESPONSE;
                else if (cls.Compare(u"IPM.Task") == 0)
                    type = ITEM_TYPE_TASK;  // tasks and notes the server put here stay listed
                else if (cls.Compare(u"IPM.StickyNote") == 0)
                    type = ITEM_TYPE_NOTE;
                else if (!PassesFolderTest(cls, folderType))
                    continue;
            }
            // Rows typed as unknown, which can only come from folders with no default type, are
            // logged and skipped.
            if (type == ITEM_TYPE_UNKNOWN) {
                PIMLOG(1) << "bad Item.Descr.Type, Item.Descr.Local == " << d.Descr.Local << "\r\n";
                continue;
            }
            d.Descr.Remote = UNDEFINED_KEY;
            d.Descr.Parent = folderId;
            d.Descr.Type = type;
            d.Descr.State = DB_STATE_SYNCED;
            const SPropValue* flagsProp = FindProp(row, PR_MESSAGE_FLAGS);
            if (PropLong(flagsProp) & MSGFLAG_READ)
                d.Descr.Flags |= DB_FLAG_READ;
            const DWORD mtime = StoreTimeT(FindProp(row, PR_LAST_MODIFICATION_TIME));
            d.m_timestamp = mtime;
            const SPropValue* delivery = FindProp(row, PR_MESSAGE_DELIVERY_TIME);
            // Restriction and item times are only set for mail-like types whose row carries
            // message flags; Inbox and Sent restrict by delivery time, other folders by
            // modification time.
            if ((type == ITEM_TYPE_MAIL || type == ITEM_TYPE_MEETING_REQUEST ||
                 type == ITEM_TYPE_MEETING_RESPONSE) &&
                flagsProp) {
                const DWORD deliveryTime = StoreTimeT(delivery);
                d.m_restrictTime =
                    (folderType == FOLDER_TYPE_INBOX || folderType == FOLDER_TYPE_SENT) ? deliveryTime : mtime;
                if (delivery)
                    d.m_itemTime = deliveryTime;
            }
            if (type == ITEM_TYPE_TASK) {
                CItemBase* task = nullptr;
                // The task is read in full only to build its digest, and is freed right after
                // whether or not the digest succeeded.
                if (GetTask(message.get(), &task) == MSG_INTERFACE_RET_OK && task) {
                    CItemDigest digest;
                    if (task->GetDigest(digest) == MESSAGE_ITEM_RET_OK) {
                        digest.Local() = d.Descr.Local;
                        digest.Parent() = d.Descr.Parent;
                        d.m_Digest = digest;
                    }
                }
                delete task;
            }
            if (type == ITEM_TYPE_MEETING_REQUEST || type == ITEM_TYPE_MEETING_RESPONSE) {
                PimMeetingDigest(message.get(), d);
                // Only meeting requests are checked for requested attachments; responses get only
                // their digest.
                if (type == ITEM_TYPE_MEETING_REQUEST)
                    CheckAttachmentsStatus(message.get(), PropLong(FindProp(row, PR_MSG_STATUS)), d.Descr.Local,
                                           reports);
            }
            // Mail digests are built from the subject and delivery date alone; Drafts mail gets no
            // digest and no verb, importance or download handling.
            if (type == ITEM_TYPE_MAIL && folderType != FOLDER_TYPE_DRAFTS) {
                CMail digestMail;
                digestMail.SetSubject(PropText(FindProp(row, PR_SUBJECT)));
                digestMail.SetDeliveryDate(StoreDate(delivery));
                CItemDigest digest;
                digestMail.GetDigest(digest);
                digest.Local() = d.Descr.Local;
                digest.Parent() = d.Descr.Parent;
                d.m_Digest = digest;
                if (const SPropValue* verb = FindProp(row, PR_LAST_VERB_EXECUTED)) {
                    if (verb->Value.ul == kVerbReply || verb->Value.ul == kVerbReplyAll)
                        d.Descr.Flags = (d.Descr.Flags & ~kDescrVerbMask) | CMail::kMailReplied;
                    else if (verb->Value.ul == kVerbForward)
                        d.Descr.Flags = (d.Descr.Flags & ~kDescrVerbMask) | CMail::kMailForwarded;
                }
                if (const SPropValue* imp = FindProp(row, PR_IMPORTANCE)) {
                    if (imp->Value.ul == kImportanceLow)
                        d.Descr.Flags |= CMail::kMailLowImportance;
                    else if (imp->Value.ul == kImportanceHigh)
                        d.Descr.Flags |= CMail::kMailHighImportance;
                }
                const ULONG status = PropLong(FindProp(row, PR_MSG_STATUS));
                // A whole-message request switches the item to a fetch and adds one download entry
                // for it, keyed without an attachment number.
                if (status & kMsgWholeRequested) {
                    d.Descr.Flags |= DB_FLAG_WHOLE_REQUESTED;
                    d.Descr.State = DB_STATE_GET;
                    if (!IsAlreadyDownloading(d.Descr.Local, UNDEFINED_KEY))
                        AddDownload(d.Descr.Local, UNDEFINED_KEY);
                }
                CheckAttachmentsStatus(message.get(), status, d.Descr.Local, reports);
            }
            // With countOnly the rows are still processed, so downloads are queued and requests
            // reported, but no items are returned.
            if (!countOnly)
                out.push_back(d);
        }
    }
    // Collected requests are reported only after the whole listing succeeded.
    for (MAPIItem* r : reports)
        Report(r);
    return MSG_INTERFACE_RET_OK;
}
