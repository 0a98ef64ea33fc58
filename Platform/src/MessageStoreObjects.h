// The object classes of the message store (private to the platform library).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MessageStoreImpl.h"

namespace plat {
namespace mstore {

// Reference counting shared by every object class.
template <class Base>
class ComObject : public Base {
public:
    // Returns the count after the increment; the atomic counter lets several threads add and
    // release references to one object.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The count is kept in a local because the object may delete itself on the next line,
        // after which no member may be read.
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    // A new object starts with one reference, owned by whoever constructed it; its first Release
    // destroys the object unless AddRef was called in between.
    std::atomic<ULONG> m_refs{1};
};

// IMAPIProp over one object row.
template <class Base>
class PropObject : public ComObject<Base> {
public:
    // Each object instance draws its own session id, which SetProps and DeleteProps pass to
    // LogChanges with the changes they record.
    PropObject(std::shared_ptr<StoreDb> db, int64_t obj, int kind)
        : m_db(std::move(db)), m_obj(obj), m_kind(kind), m_session(NewSessionId())
    {
    }

    // These property methods are defined in MessageStoreProps.cpp and explicitly instantiated
    // there for the four interface bases used below.
    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* cValues,
                     LPSPropValue* props) override;
    // SetProps and DeleteProps each commit their writes in their own transaction and publish a
    // change, while SaveChanges only stamps the modification time.
    HRESULT SetProps(ULONG cValues, LPSPropValue props, LPSPropProblemArray* problems) override;
    HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override;
    HRESULT SaveChanges(ULONG flags) override;
    HRESULT OpenProperty(ULONG propTag, LPCIID iid, ULONG interfaceOptions, ULONG flags,
                         LPUNKNOWN* unknown) override;
    HRESULT GetIDsFromNames(ULONG cNames, LPMAPINAMEID* names, ULONG flags,
                            LPSPropTagArray* tags) override;

    int64_t ObjectId() const { return m_obj; }
    const std::shared_ptr<StoreDb>& Db() const { return m_db; }

protected:
    // The store database held with shared ownership; every method locks its recursive mutex before
    // it touches the database.
    std::shared_ptr<StoreDb> m_db;
    // The row id of this object. Each call reloads the row by this id, so a row deleted in the
    // meantime yields MAPI_E_OBJECT_DELETED instead of stale data.
    int64_t m_obj;
    // Set by each subclass constructor to kStore, kFolder, kMessage or kAttachment; the shown
    // property methods read the kind of the reloaded row instead.
    int m_kind;
    uint64_t m_session;
    // PR_LAST_MODIFICATION_TIME written by the caller since the last SaveChanges: that
    // save keeps it instead of stamping.
    bool m_mtimeWritten = false;

    // Builds the change that a property change of this object reports, with the
    // caller's tags (folders and messages; an attachment reports on its message).
    bool ChangeFor(const StoreDb::Obj& o, const std::vector<ULONG>& tags, Change* c);
};

// The store object: a PropObject over the store's own row that adds notification registration,
// opening of entries and comparison of entry ids.
class MsgStoreImpl : public PropObject<IMsgStore> {
public:
    MsgStoreImpl(std::shared_ptr<StoreDb> db, int64_t obj) : PropObject(std::move(db), obj, kStore) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT Advise(ULONG cbEntryID, LPENTRYID entryID, ULONG eventMask, IMAPIAdviseSink* sink,
                   ULONG* connection) override;
    HRESULT Unadvise(ULONG connection) override;
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID iid, ULONG flags, ULONG* objType,
                      LPUNKNOWN* unknown) override;
    HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG flags,
                            ULONG* result) override;
};

// A folder: a PropObject that adds hierarchy and contents tables, and the creation, copying and
// deletion of messages and subfolders.
class FolderImpl : public PropObject<IMAPIFolder> {
public:
    FolderImpl(std::shared_ptr<StoreDb> db, int64_t obj) : PropObject(std::move(db), obj, kFolder) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) override;
    HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override;
    HRESULT CreateMessage(LPCIID iid, ULONG flags, IMessage** message) override;
    HRESULT CopyMessages(LPENTRYLIST msgList, LPCIID iid, void* destFolder, ULONG uiParam,
                         void* progress, ULONG flags) override;
    HRESULT DeleteMessages(LPENTRYLIST msgList, ULONG uiParam, void* progress,
                           ULONG flags) override;
    HRESULT CreateFolder(ULONG folderType, LPWSTR folderName, LPWSTR comment, LPCIID iid,
                         ULONG flags, IMAPIFolder** folder) override;
    HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID entryID, ULONG uiParam, void* progress,
                         ULONG flags) override;
};

// A message: a PropObject that adds attachment and recipient tables, attachment creation and
// deletion, recipient changes and submission.
class MessageImpl : public PropObject<IMessage> {
public:
    MessageImpl(std::shared_ptr<StoreDb> db, int64_t obj) : PropObject(std::move(db), obj, kMessage) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) override;
    HRESULT OpenAttach(ULONG attachNum, LPCIID iid, ULONG flags, IAttach** attach) override;
    HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* attachNum, IAttach** attach) override;
    HRESULT DeleteAttach(ULONG attachNum, ULONG uiParam, void* progress, ULONG flags) override;
    HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) override;
    HRESULT ModifyRecipients(ULONG flags, LPADRLIST mods) override;
    HRESULT SubmitMessage(ULONG flags) override;
};

// An attachment: apart from QueryInterface it has only the PropObject property methods.
class AttachImpl : public PropObject<IAttach> {
public:
    AttachImpl(std::shared_ptr<StoreDb> db, int64_t obj) : PropObject(std::move(db), obj, kAttachment) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
};

HRESULT QueryFor(IUnknown* self, REFIID riid, void** ppv,
                 std::initializer_list<const IID*> supported);

}  // namespace mstore
}  // namespace plat
