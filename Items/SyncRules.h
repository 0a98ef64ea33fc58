// CMASyncRules: the synchronisation rules of one folder kind of an account.
// An item (ITEM_TYPE_RULES) that travels only inside an account.
//
// Body after the 4 version bytes: eleven u32 in this order: days ahead, sync
// body, days back, truncate size, unread only, delete on mobile only, keep
// last, clean-up days, option A, max attachment size, attachment size (sync
// body second, unlike the declaration order); then the five string lists, each
// a u32 count followed by the strings. Not thread-safe.
#pragma once

#include <cstdint>

#include "Items/ItemBase.h"

class CMASyncRules : public CItemBase {
public:
    // Defaults: 21 days ahead, 7 days back, bodies cut at 1048576 characters,
    // read mail inside the window, deletions kept on the handset, clean-up keeps
    // 100 items and deletes after 21 days, option A 1, attachments capped at
    // 1048576 bytes, automatic attachment size 0, appointment bodies synced.
    CMASyncRules();
    CMASyncRules(const CMASyncRules& other);
    CMASyncRules& operator=(const CMASyncRules& other);
    ~CMASyncRules() override;

    unsigned int NeedSerializeSpace() const override;
    // Each list count is checked against the rest of the input before the list
    // is sized (4 bytes a string at least).
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // 1 when the eleven u32 members are equal; the string lists are not compared.
    int operator==(const CMASyncRules& other) const;
    int operator!=(const CMASyncRules& other) const { return !(*this == other); }

    uint32_t m_nDaysAhead;          // calendar: appointments starting within this many days ahead
    uint32_t m_nDaysBack;           // mail delivered / appointments ended within this many days
    uint32_t m_nTruncateSize;       // mail bodies cut above this many characters (0 = no limit)
    uint32_t m_bUnreadOnly;         // non-zero: read mail lies outside the window
    uint32_t m_bDeleteOnMobileOnly; // non-zero: deletions on the handset are not sent
    uint32_t m_nKeepLast;           // clean-up keeps at most this many items
    uint32_t m_nCleanupDays;        // clean-up deletes items older than this (0 = none)
    uint32_t m_nOptionA;            // carried and compared only
    uint32_t m_nMaxAttachSize;      // attachment size cap in bytes
    uint32_t m_nAttachSize;         // automatic attachment download size in bytes
    CStringArray m_aStrings1;       // carried only
    CStringArray m_aStrings2;
    uint32_t m_bSyncBody;           // non-zero: appointment bodies travel both ways
    CStringArray m_aStrings3;
    CStringArray m_aStrings4;
    CStringArray m_aStrings5;
};
