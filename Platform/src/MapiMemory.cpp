// MAPI memory blocks, interface ids, entry-id CRC and the library table.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "MessageStoreImpl.h"
#include "Platform/MessageStore.h"

namespace plat {

namespace {

// Every block starts with this header; a root links its children so that one
// MAPIFreeBuffer releases the whole family.
struct alignas(std::max_align_t) BlockHeader {
    // The alignment puts the payload, which starts right after the header, on a max_align_t
    // boundary.
    BlockHeader* root;       // self for a root
    BlockHeader* nextChild;  // root: first child; child: next sibling
};

BlockHeader* HeaderOf(void* p)
{
    // Valid only for pointers returned by these allocators, whose header sits immediately before
    // the payload.
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - sizeof(BlockHeader));
}

void* Allocate(ULONG cb, BlockHeader** header)
{
    // calloc zero-fills the payload, and a request for 0 bytes still gets one byte so each call
    // returns a distinct pointer.
    void* raw = std::calloc(1, sizeof(BlockHeader) + (cb ? cb : 1));
    if (!raw)
        return nullptr;
    *header = static_cast<BlockHeader*>(raw);
    return static_cast<char*>(raw) + sizeof(BlockHeader);
}

}  // namespace

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIAdviseSink = {0x00020302, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIProp = {0x00020303, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIContainer = {0x0002030B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPIFolder = {0x0002030C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMsgStore = {0x00020306, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMessage = {0x00020307, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IAttachment = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPITable = {0x00020301, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMAPISession = {0x00020300, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

SCODE MAPIAllocateBuffer(ULONG cbSize, void** lppBuffer)
{
    if (!lppBuffer)
        return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    // A refusal from mstore::CheckCall is returned before anything is allocated.
    HRESULT hr = mstore::CheckCall(MapiOp::AllocateBuffer);
    if (FAILED(hr))
        return hr;
    BlockHeader* h = nullptr;
    void* p = Allocate(cbSize, &h);
    if (!p)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    h->root = h;
    h->nextChild = nullptr;
    *lppBuffer = p;
    return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, void* lpObject, void** lppBuffer)
{
    if (!lppBuffer || !lpObject)
        return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    // Goes through the header's root, so passing a child still links the new block to the family's
    // root; new children are pushed at the head of the list.
    BlockHeader* root = HeaderOf(lpObject)->root;
    BlockHeader* h = nullptr;
    void* p = Allocate(cbSize, &h);
    if (!p)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    h->root = root;
    h->nextChild = root->nextChild;
    root->nextChild = h;
    *lppBuffer = p;
    return S_OK;
}

ULONG MAPIFreeBuffer(void* lpBuffer)
{
    if (!lpBuffer)
        return 0;
    BlockHeader* h = HeaderOf(lpBuffer);
    // Freeing a child does nothing; it is released only with its root, so freeing a root with
    // children A and B frees A, B and then the root.
    if (h->root != h)
        return 0;  // children go with their root
    BlockHeader* child = h->nextChild;
    while (child) {
        BlockHeader* next = child->nextChild;
        std::free(child);
        child = next;
    }
    std::free(h);
    return 0;
}

void FreeProws(LPSRowSet rows)
{
    if (!rows)
        return;
    // Each row's property array is its own root, so rows are freed one by one before the set
    // itself.
    for (ULONG i = 0; i < rows->cRows; ++i)
        MAPIFreeBuffer(rows->aRow[i].lpProps);
    MAPIFreeBuffer(rows);
}

void FreePadrlist(LPADRLIST list)
{
    if (!list)
        return;
    for (ULONG i = 0; i < list->cEntries; ++i)
        MAPIFreeBuffer(list->aEntries[i].rgPropVals);
    MAPIFreeBuffer(list);
}

DWORD EntryIdCrc(const void* entryID, ULONG cb)
{
    static DWORD table[256];
    // The 256-entry table is built once, on the first call, by the function-local static
    // initialiser.
    static bool ready = [] {
        for (DWORD n = 0; n < 256; ++n) {
            DWORD c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        return true;
    }();
    (void)ready;
    // Starts at 0 and is not inverted at the end, so an empty id gives 0 and the value depends
    // only on the bytes and their order.
    DWORD crc = 0;
    const BYTE* p = static_cast<const BYTE*>(entryID);
    for (ULONG i = 0; i < cb; ++i)
        crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

MapiFunctions ResolveMapiFunctions()
{
    MapiFunctions f;
    // The table points straight at this library's own functions.
    f.MAPIInitialize = &MAPIInitialize;
    f.MAPIUninitialize = &MAPIUninitialize;
    f.MAPILogonEx = &MAPILogonEx;
    f.MAPIAllocateBuffer = &MAPIAllocateBuffer;
    f.MAPIFreeBuffer = &MAPIFreeBuffer;
    return f;
}

HRESULT HrQueryAllRows(IMAPITable* table, LPSPropTagArray tags, void* restriction,
                       void* sortOrderSet, LONG crowsMax, LPSRowSet* rows)
{
    if (!table || !rows)
        return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    // Restrictions and sort orders are not supported and fail rather than being ignored.
    if (restriction || sortOrderSet)
        return MAPI_E_NO_SUPPORT;
    HRESULT hr;
    if (tags && FAILED(hr = table->SetColumns(tags, 0)))
        return hr;
    // Rewinding first makes the result hold every row wherever an earlier read left the cursor.
    if (FAILED(hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr)))
        return hr;
    ULONG count = 0;
    if (FAILED(hr = table->GetRowCount(0, &count)))
        return hr;
    // A crowsMax of 0 or less means no limit; with crowsMax 10 and 11 rows the call fails with
    // MAPI_E_TABLE_TOO_BIG.
    if (crowsMax > 0 && count > static_cast<ULONG>(crowsMax))
        return MAPI_E_TABLE_TOO_BIG;
    // One batch of every row; the table reads them in its stable order.
    return table->QueryRows(static_cast<LONG>(count ? count : 1), 0, rows);
}

}  // namespace plat
