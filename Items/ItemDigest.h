// CItemDigest: a small self-contained fingerprint of an item, made by the item
// class (CItemBase::GetDigest) and compared later (IsItemTheSame) to recognise
// the same object after its identifiers changed. What the data bytes hold is
// each item class's choice.
//
// Flat form (SerializeAlloc / Assign), little-endian:
//   offset 0  u32  L = data size + 24
//   offset 4  u32  type
//   offset 8  u64  local identifier
//   offset 16 u64  parent identifier
//   offset 24      L - 24 data bytes
// Printable form: the data bytes only, in standard Base64.
//
// The digest owns a private heap copy of its data. Not thread-safe.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Items/ItemBase.h"

// How IsItemTheSame compares; the meaning of each value is the item class's.
enum _EDigestCompareMode : int32_t {
    DIGEST_COMPARE_DEFAULT = 0,
    DIGEST_COMPARE_NAMES_AND_EMAIL = 1,   // contacts
    DIGEST_COMPARE_NAMES_NO_EMAIL = 2,    // contacts
    DIGEST_COMPARE_EMAIL_ONLY = 3,        // contacts
    DIGEST_COMPARE_START_AND_SUBJECT = 4, // appointments
};

namespace itemwire {
constexpr uint32_t kDigestHeaderSize = 24;
}

class CItemDigest {
public:
    // The default identifier: low 32 bits set, high 32 bits zero.
    static constexpr uint64_t kNoIdentifier = 0x00000000FFFFFFFFull;

    CItemDigest();
    // Copies `size` bytes of `data`; identifiers at their defaults.
    CItemDigest(MESSAGE_ITEM_TYPE type, const void* data, unsigned int size);
    // Decodes the Base64 text of GetPrintable: type ITEM_TYPE_UNKNOWN,
    // identifiers at their defaults. A CR LF pair where a group of four would
    // start is skipped, a character outside the alphabet counts as 0, decoding
    // stops after the first group that carries "=" padding or at the end of
    // the text; a last group of 2 or 3 characters gives 1 or 2 bytes.
    explicit CItemDigest(const CRMString& printable);
    CItemDigest(const CItemDigest& other);
    CItemDigest& operator=(const CItemDigest& other);
    ~CItemDigest();

    // Frees the current data when `freeOld` is non-zero, clears pointer and
    // size, copies `size` bytes of `data` when both are non-zero (on allocation
    // failure the digest stays empty), then sets the type.
    void Set(MESSAGE_ITEM_TYPE type, const void* data, unsigned int size, int freeOld);
    // Read-only view; `data` stays owned by the digest.
    void GetRO(MESSAGE_ITEM_TYPE& type, const void*& data, unsigned int& size) const;

    MESSAGE_ITEM_TYPE& Type() { return m_type; }
    const MESSAGE_ITEM_TYPE& Type() const { return m_type; }
    uint64_t& Local() { return m_local; }
    const uint64_t& Local() const { return m_local; }
    uint64_t& Parent() { return m_parent; }
    const uint64_t& Parent() const { return m_parent; }

    // Type, size and data bytes equal; the identifiers are not compared.
    bool operator==(const CItemDigest& other) const;
    bool operator!=(const CItemDigest& other) const { return !(*this == other); }

    // Allocates the flat form with CRMUtils::malloc (the caller frees it with
    // CRMUtils::free) and returns 1 with outSize = L; 0 (out null, outSize 0)
    // when the digest holds no data or the allocation fails.
    int SerializeAlloc(unsigned char*& out, unsigned int& outSize) const;
    // Reads a flat form from `in` of `inSize` bytes: 0 for a null input, for
    // L below 24, for L beyond inSize, or when the data copy cannot be
    // allocated (the digest is then unchanged); otherwise takes type and
    // identifiers, replaces the data by the L - 24 bytes and returns 1.
    int Assign(const unsigned char* in, unsigned int inSize);

    // Base64 of the data bytes (RFC 4648 alphabet, "=" padding, no line breaks).
    CRMString GetPrintable() const;
    // The same text; valid until the digest is next changed or destroyed.
    operator const WCHAR*() const;

private:
    MESSAGE_ITEM_TYPE m_type;
    unsigned char* m_pData;
    unsigned int m_nSize;
    uint64_t m_local;
    uint64_t m_parent;
    mutable CRMString m_printable;  // backs operator const WCHAR*
};
