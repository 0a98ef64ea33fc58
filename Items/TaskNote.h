// CTask (ITEM_TYPE_TASK) and CNote (ITEM_TYPE_NOTE): the items that the server
// sends into the handset's message store.
//
// Task body, after the 4-byte version word of CItemBase: Summary, Description
// (strings), DueDate, StartDate (16 bytes each), Status (u32).
// Note body: Text (string). The note "ab" is 06 00 00 00 02 00 00 00 61 00 62 00.
//
// Threads: plain values; not to be used by two threads at once without the
// caller's lock.
#pragma once

#include "Common/RMString.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"
#include "Platform/PlatformTypes.h"

enum TASK_STATUS_TYPE : uint32_t {
    TASK_STATUS_OPEN = 1,      // not complete
    TASK_STATUS_COMPLETE = 6,  // completed
};

class CTask : public CItemBase {
public:
    CTask();
    CTask(const CTask& other);
    CTask& operator=(const CTask& other);
    ~CTask() override;

    // Summary, Description, DueDate, StartDate (without the day of week) and
    // Status.
    bool operator==(const CTask& other) const;
    bool operator!=(const CTask& other) const { return !(*this == other); }

    const CRMString& GetSummary() const { return m_Summary; }
    void SetSummary(const CRMString& text) { m_Summary = text; }
    const CRMString& GetDescription() const { return m_Description; }
    void SetDescription(const CRMString& text) { m_Description = text; }
    void GetDueDate(SYSTEMTIME& date) const { date = m_DueDate; }
    void SetDueDate(const SYSTEMTIME& date) { m_DueDate = date; }
    void GetStartDate(SYSTEMTIME& date) const { date = m_StartDate; }
    void SetStartDate(const SYSTEMTIME& date) { m_StartDate = date; }
    // 0 in a new task; the handset writes only TASK_STATUS_OPEN and
    // TASK_STATUS_COMPLETE, other values are carried.
    TASK_STATUS_TYPE GetStatus() const { return m_Status; }
    void SetStatus(TASK_STATUS_TYPE status) { m_Status = status; }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // 4 bytes of type 3: the CRC register (start 0, no inversion) over the
    // task's complete body.
    MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const override;
    // A type-3, 4-byte digest holding this task's body CRC; `mode` is not used.
    int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const override;
    using CItemBase::IsItemTheSame;

    // The CRC of the body, as the digest holds it.
    unsigned int BodyCrc() const;

private:
    CRMString m_Summary;
    CRMString m_Description;
    SYSTEMTIME m_DueDate;
    SYSTEMTIME m_StartDate;
    TASK_STATUS_TYPE m_Status;
};

class CNote : public CItemBase {
public:
    CNote();
    CNote(const CNote& other);
    CNote& operator=(const CNote& other);
    ~CNote() override;

    bool operator==(const CNote& other) const { return m_Text == other.m_Text; }
    bool operator!=(const CNote& other) const { return !(*this == other); }

    const CRMString& GetText() const { return m_Text; }
    void SetText(const CRMString& text) { m_Text = text; }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

private:
    CRMString m_Text;
};
