// mapi_TEntryid: an owned copy of a message-store entry id (a byte count and the
// bytes), the form in which the store adapter keeps the ids of folders and messages.
//
// The bytes live on the heap and belong to the object; copies are deep. An id is
// empty when it holds no bytes. Allocation failure leaves the id empty (set returns
// false). Not safe for concurrent use; a const id may be read from several threads.
#pragma once

#include "Platform/MessageStore.h"
#include "Platform/PlatformTypes.h"

class mapi_TEntryid {
public:
    mapi_TEntryid() = default;
    mapi_TEntryid(const mapi_TEntryid& other);
    mapi_TEntryid(mapi_TEntryid&& other) noexcept;
    // From a property value: the bytes of a PT_BINARY value; empty for any other type.
    explicit mapi_TEntryid(const plat::SPropValue& prop);
    ~mapi_TEntryid();

    mapi_TEntryid& operator=(const mapi_TEntryid& other);
    mapi_TEntryid& operator=(mapi_TEntryid&& other) noexcept;
    mapi_TEntryid& operator=(const plat::SPropValue& prop);

    // Copies `count` bytes from `id` (the old bytes are dropped first). count 0 or id
    // null gives an empty id and returns true only for count 0; false also when
    // memory runs out (the id is then empty).
    bool set(ULONG count, const plat::ENTRYID* id);
    void clear();
    bool isempty() const { return m_cb == 0; }
    // Whether both name the same object as the session's CompareEntryIDs decides. Two
    // empty ids are not equal, nor is an empty id equal to any other. Without a
    // session (null) the bytes are compared.
    bool isequal(plat::ICEMAPISession* session, const mapi_TEntryid& other) const;

    ULONG size() const { return m_cb; }
    // The bytes (null when empty); valid until the id changes.
    plat::LPENTRYID get() const { return reinterpret_cast<plat::LPENTRYID>(m_lpb); }
    const BYTE* bytes() const { return m_lpb; }

private:
    ULONG m_cb = 0;
    BYTE* m_lpb = nullptr;
};
