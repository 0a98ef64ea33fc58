// Meeting items: CMeetingReq (an appointment plus who sent it and when) and
// CMeetingResponse (an attendee's answer to a meeting request). Both are
// appointments (Items/Calendar.h) that replace the item type after
// construction.
//
// Meeting request body, from format version 4 on: the appointment body (with
// its own version-3 part), DeliveryDate (16 bytes), Sender (recipient).
// Meeting response body, from format version 5 on: the appointment body,
// ResponseStatus (u32), ProposedStartTime, ProposedEndTime (16 bytes each),
// Reserved (u32), DeliveryDate (16 bytes), Sender (recipient).
// Below those versions the body is empty: nothing is written (size 0, OK), and
// an object whose own version is below them reads nothing (size 0, OK).
//
// Threads: plain values; no object may be used by two threads at once without
// the caller's lock.
#pragma once

#include "Items/Calendar.h"

class CMeetingReq : public CCalendar {
public:
    // Format version from which a meeting request has a body.
    static constexpr unsigned int kVersionBody = 4;

    CMeetingReq();
    CMeetingReq(const CMeetingReq& other);
    // The appointment part (OrigRemoteId kept, as for appointments) and
    // Sender; DeliveryDate keeps this object's value.
    CMeetingReq& operator=(const CMeetingReq& other);
    // The appointment part only; the meeting members are kept.
    CMeetingReq& operator=(const CCalendar& other);
    ~CMeetingReq() override;

    // Compares as an appointment (the meeting members are not compared).
    bool operator==(const CMeetingReq& other) const { return CCalendar::operator==(other); }
    bool operator!=(const CMeetingReq& other) const { return !(*this == other); }

    void GetDeliveryDate(SYSTEMTIME& date) const { date = m_DeliveryDate; }
    void SetDeliveryDate(const SYSTEMTIME& date) { m_DeliveryDate = date; }
    const CRecipient& GetSender() const { return m_Sender; }
    void SetSender(const CRecipient& sender) { m_Sender = sender; }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // The appointment's 8 digest bytes with type 12.
    MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const override;
    // A type-12, 8-byte digest only; `mode` is not used. With a global object
    // id here: the meeting class and the id CRC both match; otherwise the start
    // time and the CRC of the upper-cased Summary both match.
    int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const override;
    using CCalendar::IsItemTheSame;

private:
    SYSTEMTIME m_DeliveryDate;
    CRecipient m_Sender;
};

class CMeetingResponse : public CCalendar {
public:
    enum EResponseStatus : uint32_t {
        RESPONSE_NONE = 0,
        RESPONSE_TENTATIVE = 1,
        RESPONSE_ACCEPTED = 2,
        RESPONSE_DECLINED = 3,
    };
    // Format version from which a meeting response has a body.
    static constexpr unsigned int kVersionBody = 5;

    CMeetingResponse();
    CMeetingResponse(const CMeetingResponse& other);
    // Copies everything, OrigRemoteId and the meeting members included.
    CMeetingResponse& operator=(const CMeetingResponse& other);
    // The appointment part only; the meeting members are kept.
    CMeetingResponse& operator=(const CCalendar& other);
    ~CMeetingResponse() override;

    // ProposedStartTime, ProposedEndTime, ResponseStatus, Reserved and the
    // global object id; no other appointment member.
    bool operator==(const CMeetingResponse& other) const;
    bool operator!=(const CMeetingResponse& other) const { return !(*this == other); }

    EResponseStatus GetResponseStatus() const { return m_ResponseStatus; }
    void SetResponseStatus(EResponseStatus status) { m_ResponseStatus = status; }
    void GetProposedStartTime(SYSTEMTIME& date) const { date = m_ProposedStartTime; }
    void SetProposedStartTime(const SYSTEMTIME& date) { m_ProposedStartTime = date; }
    void GetProposedEndTime(SYSTEMTIME& date) const { date = m_ProposedEndTime; }
    void SetProposedEndTime(const SYSTEMTIME& date) { m_ProposedEndTime = date; }
    void GetDeliveryDate(SYSTEMTIME& date) const { date = m_DeliveryDate; }
    void SetDeliveryDate(const SYSTEMTIME& date) { m_DeliveryDate = date; }
    const CRecipient& GetSender() const { return m_Sender; }
    void SetSender(const CRecipient& sender) { m_Sender = sender; }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

private:
    void CopyMeetingMembers(const CMeetingResponse& other);

    EResponseStatus m_ResponseStatus;
    SYSTEMTIME m_ProposedStartTime;
    SYSTEMTIME m_ProposedEndTime;
    SYSTEMTIME m_DeliveryDate;
    unsigned int m_nReserved;  // carried, compared and serialized unchanged
    CRecipient m_Sender;
};
