// CMail (a message with a plain-text body) and CHtmlMail (a CMail that also
// carries its HTML body on the wire).
//
// CMail body after the 4 version bytes (fields marked * are left out of the
// checksum body, SerializeItem(..., forCrc = 1)):
//   creation date, modification date*, send date, delivery date (16 bytes each);
//   from, reply-to, subject, body (strings); mail flags* (u32);
//   orig remote id (u64); to, cc, bcc (u32 count + strings each);
//   attachments (u32 count + each attachment's own body); trunk mode (1 byte).
// CHtmlMail appends format flags (u32) and the HTML body (string). Its
// checksum body is CMail's: the HTML body is not covered.
//
// The HTML body, the truncated attachment size and (for CMail) the format
// flags are not part of a CMail body. Not thread-safe.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Items/Attachment.h"
#include "Items/ItemBase.h"

class CMail : public CItemBase {
public:
    // Mail flag bits the system uses; other bits are carried unchanged.
    static constexpr unsigned int kMailRead = 0x2;
    static constexpr unsigned int kMailReplied = 0x8;
    static constexpr unsigned int kMailForwarded = 0x10;
    static constexpr unsigned int kMailHighImportance = 0x20;
    static constexpr unsigned int kMailLowImportance = 0x40;
    static constexpr unsigned int kMailTransferWhole = 0x400;  // no body size limit
    // Trunk mode bit the engine sets when it cut the body or dropped the HTML body.
    static constexpr unsigned int kTrunkBodyCut = 0x20;
    // Orig remote id meaning "none".
    static constexpr uint64_t kNoOrigRemoteId = 0x00000000FFFFFFFFull;

    // Dates zero, strings and lists empty, trunk mode, truncated attachment
    // size, format flags and mail flags 0, orig remote id 0xFFFFFFFF.
    CMail();
    CMail(const CMail& other);
    // Copies every member, the base part (version, attachments) included.
    CMail& operator=(const CMail& other);
    ~CMail() override;

    // Slots 2, 3: in memory only.
    void SetTrunkedAttachSize(unsigned int size) override { m_trunkedAttachSize = size; }
    unsigned int GetTrunkedAttachSize() const override { return m_trunkedAttachSize; }
    // Slot 7: the exact body size.
    unsigned int NeedSerializeSpace() const override;
    // Slot 8: reads the body; every list count is checked against the rest of
    // the input before the list is sized.
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    // Slot 9: SerializeItem(buf, size, 0).
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;
    // Slot 11: SerializeItem(buf, size, 1).
    MESSAGE_ITEM_RET_CODE SerializeItemForCrc(unsigned char* buf, unsigned int* size) const override;
    // Slot 13: type 0, 8 bytes: delivery date as u32 time_t, CRC-32 register
    // (start 0, no inversion) of the subject's UTF-16LE bytes.
    MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const override;
    // Slot 15: `mode` is ignored; true only for a type-0, 8-byte digest whose
    // two words equal this mail's.
    int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const override;
    using CItemBase::IsItemTheSame;

    // The common writer: checks *size against the virtual NeedSerializeSpace
    // first (2003, nothing written); forCrc leaves out the modification date
    // and the mail flags.
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size, int forCrc) const;

    // Creation, modification and delivery dates (not the send date), the five
    // strings, mail flags, orig remote id, the three recipient lists and the
    // attachments, all equal.
    bool operator==(const CMail& other) const;
    bool operator!=(const CMail& other) const { return !(*this == other); }

    void SetCreationDate(const SYSTEMTIME& st) { m_creationDate = st; }
    const SYSTEMTIME& GetCreationDate() const { return m_creationDate; }
    void SetModificationDate(const SYSTEMTIME& st) { m_modificationDate = st; }
    const SYSTEMTIME& GetModificationDate() const { return m_modificationDate; }
    void SetSendDate(const SYSTEMTIME& st) { m_sendDate = st; }
    const SYSTEMTIME& GetSendDate() const { return m_sendDate; }
    void SetDeliveryDate(const SYSTEMTIME& st) { m_deliveryDate = st; }
    const SYSTEMTIME& GetDeliveryDate() const { return m_deliveryDate; }

    void SetFrom(const CRMString& s) { m_from = s; }
    const CRMString& GetFrom() const { return m_from; }
    void SetReplyTo(const CRMString& s) { m_replyTo = s; }
    const CRMString& GetReplyTo() const { return m_replyTo; }
    void SetSubject(const CRMString& s) { m_subject = s; }
    const CRMString& GetSubject() const { return m_subject; }
    void SetBody(const CRMString& s) { m_body = s; }
    const CRMString& GetBody() const { return m_body; }
    void SetHtmlBody(const CRMString& s) { m_htmlBody = s; }
    const CRMString& GetHtmlBody() const { return m_htmlBody; }

    void SetTo(const CStringArray& list) { m_to.Copy(list); }
    CStringArray& GetTo() { return m_to; }
    const CStringArray& GetTo() const { return m_to; }
    void SetCc(const CStringArray& list) { m_cc.Copy(list); }
    CStringArray& GetCc() { return m_cc; }
    const CStringArray& GetCc() const { return m_cc; }
    void SetBcc(const CStringArray& list) { m_bcc.Copy(list); }
    CStringArray& GetBcc() { return m_bcc; }
    const CStringArray& GetBcc() const { return m_bcc; }

    // 0 clears the trunk mode; any other value is ORed in (8 bits kept).
    void SetTrunkMode(unsigned int mode);
    unsigned int GetTrunkMode() const { return m_trunkMode; }
    // 0 for CMail, 1 for CHtmlMail.
    unsigned int Flags() const { return m_formatFlags; }
    void SetMailFlags(unsigned int flags) { m_mailFlags = flags; }
    unsigned int GetMailFlags() const { return m_mailFlags; }
    void SetOrigRemoteId(uint64_t id) { m_origRemoteId = id; }
    uint64_t OrigRemoteId() const { return m_origRemoteId; }

protected:
    // Bytes of the CMail body (without the HTML part).
    unsigned int MailBodySpace() const;

    SYSTEMTIME m_creationDate;
    SYSTEMTIME m_modificationDate;
    SYSTEMTIME m_sendDate;
    SYSTEMTIME m_deliveryDate;
    CRMString m_from;
    CRMString m_replyTo;
    CRMString m_subject;
    CRMString m_body;
    CRMString m_htmlBody;
    CStringArray m_to;
    CStringArray m_cc;
    CStringArray m_bcc;
    unsigned int m_trunkMode;
    unsigned int m_trunkedAttachSize;
    unsigned int m_formatFlags;
    unsigned int m_mailFlags;
    uint64_t m_origRemoteId;
};

class CHtmlMail : public CMail {
public:
    // A CMail with format flags 1.
    CHtmlMail();
    CHtmlMail(const CHtmlMail& other) = default;
    CHtmlMail& operator=(const CHtmlMail& other)
    {
        CMail::operator=(other);
        return *this;
    }
    ~CHtmlMail() override;

    // Slots 7 to 9: the CMail body, then format flags (u32) and the HTML body.
    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;
    using CMail::SerializeItem;
};
