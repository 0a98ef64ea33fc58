// Contacts in the contacts/calendar database, and the dispatch of the adapter's
// contact, appointment, task and note commands.
#include <memory>

#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/TaskNote.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "MAPI/src/pimstore/pim_helpers.h"

using namespace plat;
using namespace pimimpl;

namespace {

// One text property of the database's contact and the contact member it carries.
struct ContactText {
    // Index in CContact's field numbering; it is cast to CContact::EField at each use, so it must
    // be a value that enum accepts.
    int field;
    // Member pointers to the accessors, called as (contact->*t.get), so one loop can read or write
    // every row.
    HRESULT (IContact::*get)(BSTR*);
    HRESULT (IContact::*put)(BSTR);
};

// The macro pastes Name after get_ and put_, so each row names its property once and the getter
// and setter cannot drift apart.
#define KAVRO_CT(Field, Name) {Field, &IContact::get_##Name, &IContact::put_##Name}
// Base field of each address block. A part is added to its base as an offset, so kHome +
// ADDRESS_PART_CITY picks the home city. The pref block is carried by the Other... properties.
constexpr int kPref = CContact::FIELD_PREF_ADDRESS_STREET;
constexpr int kHome = CContact::FIELD_HOME_ADDRESS_STREET;
constexpr int kWork = CContact::FIELD_WORK_ADDRESS_STREET;
// GetContactAttrib reads through this table and SaveContactAttrib writes through it, so a row
// added here is both read and saved.
const ContactText kContactTexts[] = {
    KAVRO_CT(CContact::FIELD_FIRST_NAME, FirstName),
    KAVRO_CT(CContact::FIELD_MIDDLE_NAME, MiddleName),
    KAVRO_CT(CContact::FIELD_LAST_NAME, LastName),
    KAVRO_CT(CContact::FIELD_TITLE, Title),
    KAVRO_CT(CContact::FIELD_ORG, CompanyName),
    KAVRO_CT(CContact::FIELD_JOB_TITLE, JobTitle),
    KAVRO_CT(CContact::FIELD_WORK_PHONE, BusinessTelephoneNumber),
    KAVRO_CT(CContact::FIELD_WORK_CELL_PHONE, Business2TelephoneNumber),
    KAVRO_CT(CContact::FIELD_HOME_PHONE, HomeTelephoneNumber),
    KAVRO_CT(CContact::FIELD_HOME_CELL_PHONE, Home2TelephoneNumber),
    KAVRO_CT(CContact::FIELD_PREF_CELL_PHONE, MobileTelephoneNumber),
    KAVRO_CT(CContact::FIELD_PAGER, PagerNumber),
    KAVRO_CT(CContact::FIELD_WORK_FAX, BusinessFaxNumber),
    KAVRO_CT(CContact::FIELD_HOME_FAX, HomeFaxNumber),
    KAVRO_CT(CContact::FIELD_PREF_EMAIL, Email1Address),
    KAVRO_CT(CContact::FIELD_HOME_EMAIL, Email2Address),
    KAVRO_CT(CContact::FIELD_WORK_EMAIL, Email3Address),
    KAVRO_CT(CContact::FIELD_PREF_URL, WebPage),
    KAVRO_CT(CContact::FIELD_NOTE, Body),
    KAVRO_CT(kHome + CContact::ADDRESS_PART_STREET, HomeAddressStreet),
    KAVRO_CT(kHome + CContact::ADDRESS_PART_CITY, HomeAddressCity),
    KAVRO_CT(kHome + CContact::ADDRESS_PART_ZIP, HomeAddressPostalCode),
    KAVRO_CT(kHome + CContact::ADDRESS_PART_PROVINCE, HomeAddressState),
    KAVRO_CT(kHome + CContact::ADDRESS_PART_COUNTRY, HomeAddressCountry),
    KAVRO_CT(kWork + CContact::ADDRESS_PART_STREET, BusinessAddressStreet),
    KAVRO_CT(kWork + CContact::ADDRESS_PART_CITY, BusinessAddressCity),
    KAVRO_CT(kWork + CContact::ADDRESS_PART_ZIP, BusinessAddressPostalCode),
    KAVRO_CT(kWork + CContact::ADDRESS_PART_PROVINCE, BusinessAddressState),
    KAVRO_CT(kWork + CContact::ADDRESS_PART_COUNTRY, BusinessAddressCountry),
    KAVRO_CT(kPref + CContact::ADDRESS_PART_STREET, OtherAddressStreet),
    KAVRO_CT(kPref + CContact::ADDRESS_PART_CITY, OtherAddressCity),
    KAVRO_CT(kPref + CContact::ADDRESS_PART_ZIP, OtherAddressPostalCode),
    KAVRO_CT(kPref + CContact::ADDRESS_PART_PROVINCE, OtherAddressState),
    KAVRO_CT(kPref + CContact::ADDRESS_PART_COUNTRY, OtherAddressCountry),
};
#undef KAVRO_CT
// Adding or removing a row breaks the build until this count is changed to match.
static_assert(sizeof(kContactTexts) / sizeof(kContactTexts[0]) == 34, "the contact's 34 carried properties");

// If GetDigest does not return MESSAGE_ITEM_RET_OK, d.m_Digest is left as it was. Otherwise Local
// and Parent are overwritten from the descriptor before the digest is stored.
void StorePimDigest(MAPIItem& d, const CItemBase& item)
{
    CItemDigest digest;
    if (item.GetDigest(digest) != MESSAGE_ITEM_RET_OK)
        return;
    digest.Local() = d.Descr.Local;
    digest.Parent() = d.Descr.Parent;
    d.m_Digest = digest;
}

}  // namespace

// ------------------------------------------------------------------ seams

MSG_INTERFACE_RET_CODE CMapiImpl::PimListFolder(uint64_t folderId, CRMArray<CDBFTItem*, CDBFTItem*&>& children)
{
    // The store lock is held for the whole listing, including the database reads.
    StoreLock store(this);
    const mapi_TFolderInfo* record = FindFolder(folderId);
    if (!record)
        return MSG_INTERFACE_RET_FAILED;
    // Only contacts and calendar folders can be listed here; any other kind, or an unknown folder
    // id, returns FAILED.
    if (record->kind == MAPI_FOLDER_CONTACTS)
        return GetContactsDB(children, folderId);
    if (record->kind == MAPI_FOLDER_CALENDAR)
        return GetCalendarDB(children, folderId);
    return MSG_INTERFACE_RET_FAILED;
}

MSG_INTERFACE_RET_CODE CMapiImpl::PimGetItem(const CDBFTItem* item, CItemBase** out, int flags)
{
    StoreLock store(this);
    // Contacts and appointments are looked up in the contacts/calendar database by oid. Tasks,
    // notes and meeting messages are opened as MAPI messages in their folder.
    const MESSAGE_ITEM_TYPE type = item->Descr.Type;
    if (type == ITEM_TYPE_CONTACT || type == ITEM_TYPE_CALENDAR) {
        if (!m_pPoomApp)
            return MSG_INTERFACE_RET_STORE_ERROR;
        Ref<IUnknown> unknown;
        // Descr.Local holds the database oid and is narrowed to LONG for the lookup.
        const HRESULT hr = m_pPoomApp->GetItemFromOid(static_cast<LONG>(item->Descr.Local), unknown.out());
        if (FAILED(hr)) {
            // A missing item is logged and reported as NOT_FOUND. Any other failure of the lookup
            // is a store error.
            if (hr != MAPI_E_NOT_FOUND)
                return MSG_INTERFACE_RET_STORE_ERROR;
            PIMLOG(0) << (type == ITEM_TYPE_CONTACT ? "GetItem: invalid contact ID" : "GetItem: invalid calendar ID")
                      << "\r\n";
            return MSG_INTERFACE_RET_NOT_FOUND;
        }
        if (type == ITEM_TYPE_CONTACT) {
            Ref<IContact> contact;
            if (FAILED(unknown->QueryInterface(IID_IContact, contact.outVoid())))
                return MSG_INTERFACE_RET_NOT_FOUND;
            // The new CContact is handed to the caller through out.
            auto* c = new CContact;
            GetContactAttrib(contact.get(), c);
            *out = c;
            return MSG_INTERFACE_RET_OK;
        }
        Ref<IAppointment> appointment;
        if (FAILED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid())))
            return MSG_INTERFACE_RET_NOT_FOUND;
        auto* c = new CCalendar;
        GetCalendarAttrib(appointment.get(), c);
        *out = c;
        // The engine took the meeting the user just made: its request may go now. An
        // appointment without a global id yet stays the last added one, so that the
        // fetch after its request gave it an id still sends the request.
        const unsigned char* id = nullptr;
        // The call points id at the appointment's global object id and returns its length; a
        // length of 0 means the appointment has none yet.
        const unsigned int length = c->GetGlobaObjectId(id);
        if (length)
            RememberAppointment(id, length, static_cast<LONG>(item->Descr.Local));
        // Local is cut to 32 bits and widened without sign, matching how oids are stored. For
        // example, Local 0xFFFFFFFE gives 4294967294, not -2.
        int64_t last = static_cast<int64_t>(static_cast<uint32_t>(item->Descr.Local));
        // The exchange sets m_LastAddedOid to -1 only if it still equals this oid. The request is
        // therefore sent on the one fetch that wins the exchange, and only for an appointment with
        // attendees and a global id.
        if (c->GetAttendees().GetSize() > 0 && length && m_LastAddedOid.compare_exchange_strong(last, -1))
            SendMeetings(id, length);
        return MSG_INTERFACE_RET_OK;
    }
    if (type != ITEM_TYPE_TASK && type != ITEM_TYPE_NOTE && type != ITEM_TYPE_MEETING_REQUEST &&
        type != ITEM_TYPE_MEETING_RESPONSE)
        return MSG_INTERFACE_RET_FAILED;
    const mapi_TFolderInfo* record = FindFolder(item->Descr.Parent);
    // A folder without an entry id cannot be opened, so the item is reported as not found.
    if (!record || record->entryId.isempty())
        return MSG_INTERFACE_RET_NOT_FOUND;
    // A copy of the record is taken, and its kind is used later to choose the folder type for
    // meeting items.
    const mapi_TFolderInfo folderRecord = *record;
    Ref<IMAPIFolder> folder;
    if (FAILED(OpenFolder(folderRecord.entryId, false, folder.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IMessage> message;
    const auto* known = dynamic_cast<const MAPIItem*>(item);
    // A MAPIItem that already has an entry id is opened directly. Any other item is searched for
    // in the folder by its Local id.
    if (known && !known->m_EntryID.isempty()) {
        const HRESULT hr = OpenMessage(known->m_EntryID, false, message.out());
        if (FAILED(hr))
            return hr == MAPI_E_NOT_FOUND ? MSG_INTERFACE_RET_NOT_FOUND : MSG_INTERFACE_RET_STORE_ERROR;
    } else {
        // Tasks are searched as FOLDER_TYPE_TASKS; every other type that reaches here is searched
        // as FOLDER_TYPE_NOTES.
        const MSG_INTERFACE_RET_CODE r = FindMessageById(folder.get(), type == ITEM_TYPE_TASK ? FOLDER_TYPE_TASKS
                                                                                             : FOLDER_TYPE_NOTES,
                                                         item->Descr.Local, message.out());
        if (r != MSG_INTERFACE_RET_OK)
            return r;
    }
    if (type == ITEM_TYPE_MEETING_REQUEST || type == ITEM_TYPE_MEETING_RESPONSE) {
        MAPIItem descriptor;
        // Only the CDBFTItem part is copied into the descriptor. m_pItem is then cleared so the
        // copy carries no content pointer from the caller's item.
        static_cast<CDBFTItem&>(descriptor) = *item;
        descriptor.m_pItem = nullptr;
        const FOLDER_TYPE folderType = MapFolderType(folderRecord.kind);
        return type == ITEM_TYPE_MEETING_REQUEST
                   ? GetMeetingRequest(message.get(), out, descriptor, static_cast<unsigned>(flags), folderType)
                   : GetMeetingResponse(message.get(), out, descriptor, static_cast<unsigned>(flags), folderType);
    }
    return type == ITEM_TYPE_TASK ? GetTask(message.get(), out) : GetNote(message.get(), out);
}

// The switch routes the add by item type; folder is passed on only for tasks and notes, and other
// types return FAILED.
MSG_INTERFACE_RET_CODE CMapiImpl::PimCommandAdd(MAPIItem& item, const CItemBase* data, IMAPIFolder* folder)
{
    switch (item.Descr.Type) {
    case ITEM_TYPE_CONTACT:
        return AddContact(item, data);
    case ITEM_TYPE_CALENDAR:
        return AddCalendar(item, data);
    case ITEM_TYPE_TASK:
        return AddTask(folder, item, data);
    case ITEM_TYPE_NOTE:
        return AddNote(folder, item, data);
    default:
        return MSG_INTERFACE_RET_FAILED;
    }
}

// Any type other than a contact is updated as a calendar item. A null data falls back to the
// item's own content.
MSG_INTERFACE_RET_CODE CMapiImpl::PimCommandUpdate(CDBFTItem* item, const CItemBase* data)
{
    StoreLock store(this);
    const long oid = static_cast<long>(static_cast<uint32_t>(item->Descr.Local));
    if (item->Descr.Type == ITEM_TYPE_CONTACT)
        return UpdateContactItem(oid, data ? data : item->m_pItem);
    return UpdateCalendarItem(oid, data ? data : item->m_pItem);
}

MSG_INTERFACE_RET_CODE CMapiImpl::PimCommandDelete(const CDBFTItem* item)
{
    StoreLock store(this);
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IUnknown> unknown;
    const HRESULT hr = m_pPoomApp->GetItemFromOid(static_cast<LONG>(item->Descr.Local), unknown.out());
    // Deleting an item that is already gone counts as success, so a repeated delete does not fail.
    if (hr == MAPI_E_NOT_FOUND)
        return MSG_INTERFACE_RET_OK;  // already gone: the server's wish holds
    if (FAILED(hr))
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IItem> props;
    if (FAILED(unknown->QueryInterface(IID_IItem, props.outVoid())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    const HRESULT deleted = props->Delete();
    // A delete that reports not found or already deleted is also treated as done.
    if (FAILED(deleted) && deleted != MAPI_E_NOT_FOUND && deleted != MAPI_E_OBJECT_DELETED)
        return MSG_INTERFACE_RET_STORE_ERROR;
    // For a calendar item, the global-id mapping kept by RememberAppointment is dropped along with
    // it.
    if (item->Descr.Type == ITEM_TYPE_CALENDAR)
        ForgetAppointment(static_cast<LONG>(item->Descr.Local));
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::PimRewriteMessage(IMessage* message, CDBFTItem* item, const CItemBase* data)
{
    // With no new data, the message is rewritten from the item's stored content. Any type other
    // than task, note or meeting message returns FAILED.
    const CItemBase* content = data ? data : item->m_pItem;
    if (item->Descr.Type == ITEM_TYPE_TASK)
        return SetTask(message, content);
    if (item->Descr.Type == ITEM_TYPE_NOTE)
        return SetNote(message, content);
    if (item->Descr.Type == ITEM_TYPE_MEETING_REQUEST)
        return UpdateMeetingRequest(message, *item, content);
    if (item->Descr.Type == ITEM_TYPE_MEETING_RESPONSE)
        return UpdateMeetingResponse(message, *item, content);
    return MSG_INTERFACE_RET_FAILED;
}

// ------------------------------------------------------------------ contacts

void CMapiImpl::GetContactAttrib(IContact* contact, CContact* item)
{
    for (const ContactText& t : kContactTexts) {
        Bstr value;
        // A property whose getter fails leaves that field of the item untouched.
        if (SUCCEEDED((contact->*t.get)(value.out())))
            item->SetField(static_cast<CContact::EField>(t.field), value.str());
    }
    // A birthday of 0 means none. st then stays zeroed and is still set on the item.
    DATE birthday = 0;
    SYSTEMTIME st{};
    if (SUCCEEDED(contact->get_Birthday(&birthday)) && birthday != 0)
        st = ReadPimDate(birthday, true);
    item->SetBirthday(st);
}

// Returns 0 on success, 1 when either pointer is null, and otherwise the failing HRESULT from
// Save.
long CMapiImpl::SaveContactAttrib(const CContact* item, IContact* contact)
{
    if (!item || !contact)
        return 1;
    // Every table field is written, including empty ones. The put results are not inspected; only
    // Save's result decides the outcome.
    for (const ContactText& t : kContactTexts) {
        Bstr value(item->GetField(static_cast<CContact::EField>(t.field)));
        (contact->*t.put)(value.get());
    }
    const CRMString& first = item->GetFirstName();
    const CRMString& last = item->GetLastName();
    CRMString fileAs;
    // FileAs is built from the names. With first "Ann" and last "Lee" it becomes "Lee, Ann". With
    // only a last name it is "Lee". Otherwise it is the first name, which may be empty.
    if (!first.IsEmpty() && !last.IsEmpty())
        fileAs = last + u", " + first;
    else if (!last.IsEmpty())
        fileAs = last;
    else
        fileAs = first;
    Bstr fileAsText(fileAs);
    contact->put_FileAs(fileAsText.get());
    const HRESULT hr = contact->Save();
    return SUCCEEDED(hr) ? 0 : (hr ? hr : 1);
}

// Lists every contact in the default contacts folder, tagging each one with the caller's parentId.
MSG_INTERFACE_RET_CODE CMapiImpl::GetContactsDB(CRMArray<CDBFTItem*, CDBFTItem*&>& out, uint64_t parentId)
{
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IFolder> folder;
    Ref<IPOutlookItemCollection> items;
    INT count = 0;
    if (FAILED(m_pPoomApp->GetDefaultFolder(olFolderContacts, folder.out())) ||
        FAILED(folder->get_Items(items.out())) || FAILED(items->get_Count(&count)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    // The starting size is remembered so that a failure drops only the entries this call appended
    // and leaves the caller's earlier entries intact.
    const int first = out.GetSize();
    // The collection is indexed from 1 through count.
    for (INT i = 1; i <= count; ++i) {
        Ref<IUnknown> unknown;
        const HRESULT hr = items->Item(i, unknown.out());
        if (hr == MAPI_E_NOT_FOUND)
            continue;  // deleted while listed
        Ref<IContact> contact;
        if (FAILED(hr) || FAILED(unknown->QueryInterface(IID_IContact, contact.outVoid()))) {
            DropAppended(out, first);
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
        LONG oid = 0;
        if (FAILED(contact->get_Oid(&oid))) {
            DropAppended(out, first);
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
        // Each descriptor is appended to out. Its Local is the oid, Remote is kPoomNoOid, and it
        // is marked synced.
        auto* d = new MAPIItem;
        d->Descr.Local = static_cast<uint32_t>(oid);
        d->Descr.Remote = kPoomNoOid;
        d->Descr.Parent = parentId;
        d->Descr.State = DB_STATE_SYNCED;
        d->Descr.Type = ITEM_TYPE_CONTACT;
        auto* c = new CContact;
        GetContactAttrib(contact.get(), c);
        d->m_pItem = c;
        // The digest is taken after the content is filled, so it reflects the fields just read.
        StorePimDigest(*d, *c);
        CDBFTItem* added = d;
        out.Add(added);
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddContact(MAPIItem& item, const CItemBase* data)
{
    // data must be a CContact; on success the new oid is written into item.Descr.Local.
    const auto* contact = dynamic_cast<const CContact*>(data);
    if (!contact)
        return MSG_INTERFACE_RET_FAILED;
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IUnknown> unknown;
    Ref<IContact> created;
    if (FAILED(m_pPoomApp->CreateItem(olContactItem, unknown.out())) ||
        FAILED(unknown->QueryInterface(IID_IContact, created.outVoid())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    if (SaveContactAttrib(contact, created.get()) != 0)
        return MSG_INTERFACE_RET_STORE_ERROR;  // never saved: nothing is left behind
    LONG oid = 0;
    // The oid is read only after the save.
    if (FAILED(created->get_Oid(&oid)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    item.Descr.Local = static_cast<uint32_t>(oid);
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::UpdateContactItem(long oid, const CItemBase* data)
{
    const auto* contact = dynamic_cast<const CContact*>(data);
    if (!contact)
        return MSG_INTERFACE_RET_FAILED;
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IUnknown> unknown;
    Ref<IContact> existing;
    // Failing to find or cast the existing contact is reported as FAILED rather than as a store
    // error.
    if (FAILED(m_pPoomApp->GetItemFromOid(static_cast<LONG>(oid), unknown.out())) ||
        FAILED(unknown->QueryInterface(IID_IContact, existing.outVoid())))
        return MSG_INTERFACE_RET_FAILED;
    return SaveContactAttrib(contact, existing.get()) == 0 ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_FAILED;
}
