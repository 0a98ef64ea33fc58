// EmailAddress: one recipient or sender as the message store keeps it (address and
// display name), with the text form the mail items carry.
//
// Text form: the address alone when the name is empty, else "\"name\" <address>".
// Parsing a recipient text: with a '<' followed later by a '>', the address is what
// lies between them; with two '"', the name is what lies between the first two; a
// text with neither '<' nor '"' is the address as a whole. Any other text gives an
// empty address (a name alone is no recipient).
//
// A plain value; not thread-safe.
#pragma once

#include "Common/RMString.h"

class EmailAddress {
public:
    EmailAddress() = default;
    EmailAddress(const CRMString& address, const CRMString& name) : m_Address(address), m_Name(name) {}

    static EmailAddress Parse(const CRMString& text);
    CRMString ToString() const;

    CRMString m_Address;
    CRMString m_Name;
};
