// CRecipient: a name and address pair with a kind and a status; a value class
// (not an item). Organizers, senders and attendees of the calendar classes.
//
// On the wire (CItemBase::Serialize / Assign): name (string), address
// (string), kind (u32), status (u32), in that order; 16 bytes at least.
//
// For attendees, kind is the role (1 required, 2 optional, 3 resource, 0 the
// organizer's own entry) and status the answer (CMeetingResponse's
// EResponseStatus numbering).
#pragma once

#include "Common/RMString.h"

class CRecipient {
public:
    CRecipient() = default;
    CRecipient(const CRMString& name, const CRMString& address, unsigned int kind = 0, unsigned int status = 0)
        : m_name(name), m_address(address), m_kind(kind), m_status(status)
    {
    }

    const CRMString& GetName() const { return m_name; }
    void SetName(const CRMString& name) { m_name = name; }
    const CRMString& GetAddress() const { return m_address; }
    void SetAddress(const CRMString& address) { m_address = address; }
    unsigned int GetKind() const { return m_kind; }
    void SetKind(unsigned int kind) { m_kind = kind; }
    unsigned int GetStatus() const { return m_status; }
    void SetStatus(unsigned int status) { m_status = status; }

    // All four fields equal; the strings compared case-sensitively.
    bool operator==(const CRecipient& other) const
    {
        return m_kind == other.m_kind && m_status == other.m_status && m_name.Compare(other.m_name) == 0 &&
               m_address.Compare(other.m_address) == 0;
    }
    bool operator!=(const CRecipient& other) const { return !(*this == other); }

    // Declaration order is the wire order.
    CRMString m_name;
    CRMString m_address;
    unsigned int m_kind = 0;
    unsigned int m_status = 0;
};
