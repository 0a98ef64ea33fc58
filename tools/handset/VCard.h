// vCard text (RFC 6350 / RFC 2426 version 3.0; version 2.1 cards are read as far as
// they share the syntax) to and from contacts.
//
// Reading: lines are unfolded (CRLF or LF followed by a blank or tab), property names
// and parameter names compared without regard to case, a group prefix ("item1.")
// ignored, parameter values may be quoted, TYPE may be given as one list, repeated,
// or (2.1) as bare words; values are unescaped (\n \N \, \; \\). N, FN, ORG, TITLE,
// TEL, EMAIL, URL, NOTE, ADR and BDAY are mapped onto the contact's fields (see
// VCard.cpp); anything that does not fit (a fourth e-mail address, a third home
// number, a birthday without a year) is dropped with a warning. Cards must be
// complete (BEGIN:VCARD .. END:VCARD); a broken card fails the whole import, so
// nothing is half imported.
//
// Writing: version 3.0, CRLF line ends, lines folded at 75 octets without splitting a
// UTF-8 sequence, text escaped; only fields that are not empty.
#pragma once

#include <string>
#include <vector>

#include "tools/handset/Pim.h"

namespace handset {

struct VCardImport {
    std::vector<ContactData> contacts;
    std::vector<std::string> warnings;
};

bool ParseVCards(const std::string& text, VCardImport* out, std::string* why);
std::string WriteVCards(const std::vector<ContactData>& contacts);

}  // namespace handset
