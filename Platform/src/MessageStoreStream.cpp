// Streams over one property of a store object (bodies, attachment data).
//
// The stream holds the value in memory; Commit stores it in one transaction (a
// stream released without Commit changes nothing). A PT_UNICODE property streams as
// its UTF-16LE code units without terminator, so GetProps and the stream agree.
#include <cstring>

#include "MessageStoreObjects.h"
#include "Platform/CodePage.h"

namespace plat {
namespace mstore {

namespace {

using sql::Txn;

// SQLite's default limit on one value.
constexpr size_t kMaxStreamBytes = 1000000000;

// Holds a copy of one property value of store object m_obj as bytes in m_data, with a read/write
// cursor m_pos; Read, Write, Seek, SetSize and Stat work only on that copy under m_mutex. Commit
// writes the whole buffer back as property m_tag inside one database transaction, logs a
// modified-object change for the owning message or folder, and publishes it once the transaction
// has committed. NewPropStream fills the buffer from the stored value, or leaves it empty when
// creating, and hands out the object. Every call first passes CheckCall for its operation.
class PropStream : public ComObject<IStream> {
public:
    PropStream(std::shared_ptr<StoreDb> db, int64_t obj, ULONG tag, bool writable,
               std::string content)
        : m_db(std::move(db)), m_obj(obj), m_tag(tag), m_writable(writable),
          m_data(std::move(content)), m_session(NewSessionId())
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IStream});
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead)
            *pcbRead = 0;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        HRESULT hr = CheckCall(MapiOp::StreamRead);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A cursor at or past the end, where Seek may put it, reads zero bytes and still returns
        // S_OK; with size 10, m_pos 8 and cb 5, 2 bytes are copied.
        size_t n = m_pos < m_data.size() ? std::min<size_t>(cb, m_data.size() - m_pos) : 0;
        if (n)
            std::memcpy(pv, m_data.data() + m_pos, n);
        m_pos += n;
        if (pcbRead)
            *pcbRead = static_cast<ULONG>(n);
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!m_writable)
            return STG_E_ACCESSDENIED;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        HRESULT hr = CheckCall(MapiOp::StreamWrite);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_pos is tested first so kMaxStreamBytes - m_pos cannot wrap; a write whose end would
        // pass the limit fails before any byte changes.
        if (m_pos > kMaxStreamBytes || cb > kMaxStreamBytes - m_pos)
            return STG_E_MEDIUMFULL;
        // Writing past the end fills the gap with zeros: size 4, m_pos 10 and cb 5 grow the buffer
        // to 15 with bytes 4 to 9 set to zero.
        if (m_data.size() < m_pos + cb)
            m_data.resize(m_pos + cb, '\0');
        if (cb)
            std::memcpy(&m_data[m_pos], pv, cb);
        m_pos += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        HRESULT hr = CheckCall(MapiOp::StreamSeek);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<int64_t>(m_pos);
            break;
        case STREAM_SEEK_END:
            base = static_cast<int64_t>(m_data.size());
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        const int64_t delta = move.QuadPart;
        // Rejecting a negative target and a delta above the limit before adding keeps base + delta
        // from overflowing; the cursor may still land past the end, which does not grow the
        // buffer.
        if ((delta < 0 && -delta > base) ||
            (delta > 0 && static_cast<uint64_t>(delta) > kMaxStreamBytes))
            return STG_E_INVALIDFUNCTION;
        const int64_t target = base + delta;
        if (target > static_cast<int64_t>(kMaxStreamBytes))
            return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<size_t>(target);
        if (newPosition)
            newPosition->QuadPart = static_cast<ULONGLONG>(target);
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER newSize) override
    {
        if (!m_writable)
            return STG_E_ACCESSDENIED;
        HRESULT hr = CheckCall(MapiOp::StreamSetSize);
        if (FAILED(hr))
            return hr;
        if (newSize.QuadPart > kMaxStreamBytes)
            return STG_E_MEDIUMFULL;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the length changes and m_pos is left as is, so after shrinking it can point past
        // the end, where Read returns nothing and Write zero-fills.
        m_data.resize(static_cast<size_t>(newSize.QuadPart), '\0');
        return S_OK;
    }

    HRESULT Commit(DWORD) override
    {
        if (!m_writable)
            return STG_E_ACCESSDENIED;
        HRESULT hr = CheckCall(MapiOp::StreamCommit);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        const ULONG type = PROP_TYPE(m_tag);
        if (type == PT_UNICODE && (m_data.size() % 2) != 0)
            return STG_E_INVALIDFUNCTION;  // half a code unit
        // The quota is checked against the full buffer size because Commit replaces the stored
        // value as a whole.
        if (!StreamQuotaAllows(m_data.size()))
            return STG_E_MEDIUMFULL;
        std::vector<Change> changes;
        {
            std::lock_guard<std::recursive_mutex> dbLock(m_db->mutex);
            // Looked up inside the write transaction: one lock round, and no other
            // process can delete the object in between.
            Txn txn(m_db->db);
            if (!txn.Ok())
                return MAPI_E_CALL_FAILED;
            StoreDb::Obj o, owner;
            if (!m_db->LoadObj(m_obj, &o))
                return MAPI_E_OBJECT_DELETED;
            owner = o;
            // For an attachment the change is reported against its parent, so listeners see the
            // containing message as modified.
            if (o.kind == kAttachment && !m_db->LoadObj(o.parent, &owner))
                return MAPI_E_OBJECT_DELETED;
            Value v;
            v.type = type;
            // The whole buffer is copied and m_data is kept, so later writes followed by another
            // Commit rewrite the full value again.
            v.bytes = m_data;
            if (!m_db->WriteProp(m_obj, PROP_ID(m_tag), v))
                return MAPI_E_DISK_ERROR;
            // Only message and folder owners produce a change record; for other kinds the property
            // is still written and an empty change list is logged and published.
            if (owner.kind == kMessage || owner.kind == kFolder) {
                Change c;
                c.source = m_db->StoreUid(owner.store);
                c.event = fnevObjectModified;
                c.objType = owner.kind == kFolder ? MAPI_FOLDER : MAPI_MESSAGE;
                c.entryId = m_db->EntryIdOf(owner);
                StoreDb::Obj parent;
                // parentId is set only when the owner's parent loads and is a folder; otherwise it
                // keeps its default.
                if (m_db->LoadObj(owner.parent, &parent) && parent.kind == kFolder)
                    c.parentId = m_db->EntryIdOf(parent);
                c.tags.push_back(m_tag);
                changes.push_back(std::move(c));
            }
            // The change log is written in the same transaction as the property, so the two are
            // committed together.
            if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
                return MAPI_E_DISK_ERROR;
        }
        // Publish runs after the db lock is released and only after txn.Commit succeeded, so
        // nothing is published for a failed write.
        m_db->Publish(changes);
        return S_OK;
    }

    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return STG_E_INVALIDPOINTER;
        HRESULT hr = CheckCall(MapiOp::StreamStat);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memset(stat, 0, sizeof(*stat));
        stat->type = STGTY_STREAM;
        // cbSize is the buffer length, including writes not yet committed; the memset leaves every
        // other field, such as the name, zeroed.
        stat->cbSize.QuadPart = m_data.size();
        stat->grfMode = m_writable ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }

private:
    std::shared_ptr<StoreDb> m_db;
    int64_t m_obj;
    ULONG m_tag;
    bool m_writable;
    std::mutex m_mutex;
    std::string m_data;
    size_t m_pos = 0;
    uint64_t m_session;
};

}  // namespace

// Checks under the db lock that the object exists and, unless create is set, reads the property
// into a byte string; with create the stream starts empty without looking at any stored value. The
// lock is released before the stream is built, and the new object is returned through unknown.
HRESULT NewPropStream(const std::shared_ptr<StoreDb>& db, int64_t obj, ULONG tag, bool create,
                      bool writable, LPUNKNOWN* unknown)
{
    std::string content;
    {
        std::lock_guard<std::recursive_mutex> lock(db->mutex);
        StoreDb::Obj o;
        if (!db->LoadObj(obj, &o))
            return MAPI_E_OBJECT_DELETED;
        if (!create) {
            Value v;
            if (!db->ReadProp(obj, PROP_ID(tag), &v))
                return MAPI_E_NOT_FOUND;
            const ULONG want = PROP_TYPE(tag);
            // A stored value of the other string type is converted to the type asked for,
            // PT_STRING8 to UTF-16LE bytes for a PT_UNICODE tag and back the other way; any other
            // type mismatch reports MAPI_E_NOT_FOUND.
            if (v.type == want)
                content = v.bytes;
            else if (want == PT_UNICODE && v.type == PT_STRING8)
                content = Utf16Bytes(AnsiToWide(v.bytes));
            else if (want == PT_STRING8 && v.type == PT_UNICODE)
                content = WideToAnsi(BytesUtf16(v.bytes));
            else
                return MAPI_E_NOT_FOUND;
        }
    }
    auto* s = new (std::nothrow) PropStream(db, obj, tag, writable, std::move(content));
    if (!s)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *unknown = s;
    return S_OK;
}

}  // namespace mstore
}  // namespace plat
