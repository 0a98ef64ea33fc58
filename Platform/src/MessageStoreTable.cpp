// Tables: the store table, hierarchy and contents tables of a folder, and the
// recipient and attachment tables of a message.
//
// A table reads the ids of its rows when it is first read and again after a seek to
// the beginning; rows come in a stable order (stores and folder contents in the order
// they were put there, recipients and attachments by number). A row deleted since is
// skipped. QueryRows reads only the columns set (one statement for the objects and
// one for their properties per batch), and no value longer than kMaxTableValueBytes.
#include <algorithm>
#include <map>

#include "MessageStoreObjects.h"

namespace plat {
namespace mstore {

namespace {

using sql::Stmt;

// Serves one table as a snapshot of row ids: Load runs a single query chosen by m_kind over the
// children of m_owner, or over all stores, and keeps the ids in m_rows, with m_cursor as the next
// row to return. SeekRow and QueryRows move that cursor. QueryRows turns ids into rows by loading
// the objects and the properties for m_columns in batches, then filling one SPropValue array per
// row through FillProps. Every public call passes CheckCall, then takes m_mutex; database work
// also takes the store's recursive mutex, always after m_mutex.
class TableImpl : public ComObject<IMAPITable> {
public:
    // Each kind starts with a default column set, so QueryRows works before any SetColumns; any
    // kind not listed gets the attachment columns.
    TableImpl(std::shared_ptr<StoreDb> db, int kind, int64_t owner)
        : m_db(std::move(db)), m_kind(kind), m_owner(owner)
    {
        switch (kind) {
        case kStoresTable:
            m_columns = {PR_ENTRYID, PR_DISPLAY_NAME, PR_INSTANCE_KEY};
            break;
        case kHierarchyTable:
            m_columns = {PR_ENTRYID, PR_DISPLAY_NAME, PR_SUBFOLDERS, PR_INSTANCE_KEY};
            break;
        case kContentsTable:
            m_columns = {PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_CLASS, PR_SUBJECT,
                         PR_MESSAGE_FLAGS, PR_LAST_MODIFICATION_TIME};
            break;
        case kRecipientTable:
            m_columns = {PR_ROWID, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE,
                         PR_RECIPIENT_TYPE};
            break;
        default:
            m_columns = {PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_SIZE, PR_ATTACH_METHOD};
            break;
        }
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPITable});
    }

    HRESULT SetColumns(LPSPropTagArray columns, ULONG) override
    {
        if (!columns || columns->cValues == 0)
            return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = CheckCall(MapiOp::SetColumns);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new columns apply from the next QueryRows; the loaded rows and the cursor are kept.
        m_columns.assign(columns->aulPropTag, columns->aulPropTag + columns->cValues);
        return S_OK;
    }

    HRESULT QueryColumns(ULONG, LPSPropTagArray* columns) override
    {
        if (!columns)
            return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = CheckCall(MapiOp::QueryColumns);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        void* p = nullptr;
        const ULONG n = static_cast<ULONG>(m_columns.size());
        // The array comes from MAPIAllocateBuffer and belongs to the caller, who releases it with
        // MAPIFreeBuffer.
        hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(n)), &p);
        if (FAILED(hr))
            return hr;
        auto arr = static_cast<LPSPropTagArray>(p);
        arr->cValues = n;
        for (ULONG i = 0; i < n; ++i)
            arr->aulPropTag[i] = m_columns[i];
        *columns = arr;
        return S_OK;
    }

    HRESULT GetRowCount(ULONG, ULONG* count) override
    {
        if (!count)
            return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = CheckCall(MapiOp::GetRowCount);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        hr = Load(false);
        if (FAILED(hr))
            return hr;
        *count = static_cast<ULONG>(m_rows.size());
        return S_OK;
    }

    HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) override
    {
        HRESULT hr = CheckCall(MapiOp::SeekRow);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Seeking to the beginning rereads the ids, which also resets m_cursor to 0; other origins
        // load only if nothing has been read yet.
        hr = Load(origin == BOOKMARK_BEGINNING);
        if (FAILED(hr))
            return hr;
        int64_t base = origin == BOOKMARK_BEGINNING ? 0
                       : origin == BOOKMARK_END     ? static_cast<int64_t>(m_rows.size())
                                                    : static_cast<int64_t>(m_cursor);
        if (origin > BOOKMARK_END)
            return MAPI_E_INVALID_PARAMETER;
        // The target is clamped to the range from 0 to the row count, and rowsSought reports the
        // distance actually moved: with 5 rows and the cursor at 3, BOOKMARK_CURRENT +10 lands on
        // 5 and reports 2, and -10 lands on 0 and reports -3.
        int64_t target = base + rowCount;
        if (target < 0)
            target = 0;
        if (target > static_cast<int64_t>(m_rows.size()))
            target = static_cast<int64_t>(m_rows.size());
        if (rowsSought)
            *rowsSought = static_cast<LONG>(target - base);
        m_cursor = static_cast<size_t>(target);
        return S_OK;
    }

    HRESULT QueryRows(LONG rowCount, ULONG flags, LPSRowSet* rows) override
    {
        if (!rows || rowCount <= 0)
            return MAPI_E_INVALID_PARAMETER;
        *rows = nullptr;
        HRESULT hr = CheckCall(MapiOp::QueryRows);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::lock_guard<std::recursive_mutex> dbLock(m_db->mutex);
        if (FAILED(hr = Load(false)))
            return hr;
        // m_cursor never exceeds m_rows.size() because Load resets it, SeekRow clamps it and
        // QueryRows stops at the end, so this cannot wrap; at the end want is 0 and an empty row
        // set is returned with S_OK.
        const size_t left = m_rows.size() - m_cursor;
        const size_t want = std::min(left, static_cast<size_t>(rowCount));
        void* p = nullptr;
        if (FAILED(hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(static_cast<ULONG>(want))),
                                           &p)))
            return hr;
        auto set = static_cast<LPSRowSet>(p);
        set->cRows = 0;
        ULONG lengthOnly = 0;
        // StoredIdsFor derives the property ids to read from the column tags and sets lengthOnly;
        // both go to ReadProps along with the kMaxTableValueBytes cap.
        const std::vector<ULONG> ids = StoredIdsFor(m_columns, &lengthOnly);
        const ULONG n = static_cast<ULONG>(m_columns.size());
        RowContext ctx;
        size_t pos = m_cursor;
        // Rows deleted since the table was read are skipped, so a batch may need more
        // than one round to fill; each round reads its objects and their asked
        // properties with one statement each.
        while (set->cRows < want && pos < m_rows.size()) {
            // Each round takes only as many ids as rows still missing: if want is 10 and 3 of the
            // first 10 ids are gone, the first round yields 7 rows and a second round takes 3 more
            // ids.
            const size_t take = std::min(want - set->cRows, m_rows.size() - pos);
            const std::vector<int64_t> batch(m_rows.begin() + static_cast<ptrdiff_t>(pos),
                                             m_rows.begin() + static_cast<ptrdiff_t>(pos + take));
            pos += take;
            std::map<int64_t, StoreDb::Obj> objs;
            PropsByObject props;
            if (!m_db->LoadObjs(batch, &objs) ||
                !m_db->ReadProps(batch, ids, kMaxTableValueBytes, lengthOnly, &props)) {
                FreeProws(set);
                return MAPI_E_DISK_ERROR;
            }
            // An object with no stored properties still gets a row, filled from this empty map.
            static const std::map<ULONG, Value> kNone;
            for (int64_t id : batch) {
                auto o = objs.find(id);
                if (o == objs.end())
                    continue;  // gone since the table was read
                void* block = nullptr;
                if (FAILED(hr = MAPIAllocateBuffer(
                               static_cast<ULONG>(sizeof(SPropValue) * (n ? n : 1)), &block))) {
                    FreeProws(set);
                    return hr;
                }
                auto values = static_cast<LPSPropValue>(block);
                auto stored = props.find(id);
                bool errors = false;
                hr = FillProps(*m_db, ctx, o->second, m_columns,
                               stored == props.end() ? kNone : stored->second, block, values,
                               &errors);
                // On failure the rows built so far are released with the set, so the caller never
                // receives a partial result.
                if (FAILED(hr)) {
                    MAPIFreeBuffer(block);
                    FreeProws(set);
                    return hr;
                }
                SRow& row = set->aRow[set->cRows++];
                row.ulAdrEntryPad = 0;
                row.cValues = n;
                row.lpProps = values;
            }
        }
        // pos also counts the skipped deleted rows, so the cursor moves past them; with
        // TBL_NOADVANCE the next call returns the same rows again.
        if (!(flags & TBL_NOADVANCE))
            m_cursor = pos;
        *rows = set;
        return S_OK;
    }

    // Restrictions are not supported; every call reports MAPI_E_NO_SUPPORT.
    HRESULT Restrict(void*, ULONG) override { return MAPI_E_NO_SUPPORT; }

private:
    std::shared_ptr<StoreDb> m_db;
    int m_kind;
    int64_t m_owner;
    std::mutex m_mutex;
    std::vector<ULONG> m_columns;
    std::vector<int64_t> m_rows;
    size_t m_cursor = 0;
    // Set only after a complete read; a failed Load leaves it false with m_rows cleared, so the
    // next call tries again.
    bool m_loaded = false;

    HRESULT Load(bool again)
    {
        if (m_loaded && !again)
            return S_OK;
        std::lock_guard<std::recursive_mutex> dbLock(m_db->mutex);
        // Clearing before the query means a failed load leaves an empty snapshot with the cursor
        // at 0 rather than the old rows.
        m_rows.clear();
        m_cursor = 0;
        const char* sqlText = nullptr;
        switch (m_kind) {
        case kStoresTable:
            // The always-true ?1 = ?1 gives the stores query a parameter 1, so the single Bind
            // below is valid for every kind.
            sqlText = "SELECT id FROM object WHERE kind = 0 AND ?1 = ?1 ORDER BY store";
            break;
        case kHierarchyTable:
            sqlText = "SELECT id FROM object WHERE parent = ?1 AND kind = 1 ORDER BY pos";
            break;
        case kContentsTable:
            sqlText = "SELECT id FROM object WHERE parent = ?1 AND kind = 2 ORDER BY pos";
            break;
        case kRecipientTable:
            sqlText = "SELECT id FROM object WHERE parent = ?1 AND kind = 3 ORDER BY num";
            break;
        default:
            sqlText = "SELECT id FROM object WHERE parent = ?1 AND kind = 4 ORDER BY num";
            break;
        }
        // The owner is checked first so that a deleted folder or message reports
        // MAPI_E_OBJECT_DELETED instead of an empty table.
        if (m_kind != kStoresTable) {
            StoreDb::Obj o;
            if (!m_db->LoadObj(m_owner, &o))
                return MAPI_E_OBJECT_DELETED;
        }
        Stmt s(m_db->db, sqlText);
        if (!s.Ok())
            return MAPI_E_DISK_ERROR;
        s.Bind(1, m_owner);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            m_rows.push_back(s.Int(0));
        // Any step result other than SQLITE_DONE ends the read as a disk error and keeps m_loaded
        // false.
        if (rc != SQLITE_DONE)
            return MAPI_E_DISK_ERROR;
        m_loaded = true;
        return S_OK;
    }
};

}  // namespace

// Builds a table of the given kind over owner; nothing is read until the first call that needs
// rows.
HRESULT NewTable(const std::shared_ptr<StoreDb>& db, int kind, int64_t owner, IMAPITable** table)
{
    auto* t = new (std::nothrow) TableImpl(db, kind, owner);
    if (!t)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *table = t;
    return S_OK;
}

}  // namespace mstore
}  // namespace plat
