// Device configuration: the EMAIL2 provisioning documents that add and remove a
// handset e-mail account together with its message store.
//
// DMProcessConfigXML understands one document form:
//
//   <wap-provisioningdoc>
//     <characteristic type="EMAIL2">
//       <characteristic type="{GUID}"> <parm name=".." value=".."/> ... </characteristic>
//       <nocharacteristic type="{GUID}"/>
//     </characteristic>
//   </wap-provisioningdoc>
//
// An account characteristic adds the account {GUID}: a new message store whose
// display name is SERVICENAME, whose account GUID (PR_CE_ACCOUNT_GUID) is the GUID,
// holding the top-level folders Inbox, Outbox, Sent Items, Deleted Items and Drafts
// (their entry ids in PR_CE_IPM_INBOX_ENTRYID, PR_IPM_OUTBOX_ENTRYID,
// PR_IPM_SENTMAIL_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_CE_IPM_DRAFTS_ENTRYID) and
// PR_EMAIL_ADDRESS "<REPLYADDR>" ("<>" without an address). Parameters:
//   SERVICENAME  required, not empty; no other store may carry this name (case-blind)
//   SERVICETYPE  required: "IMAP4" is always accepted; "Kavro" only while HKLM holds
//                the key \Software\Microsoft\Inbox\Svc\Kavro (the transport is
//                installed); anything else is refused. Compared without case.
//   NAME, INSERVER, OUTSERVER, AUTHNAME, AUTHSECRET, DOMAIN, REPLYADDR  optional
// Other parameters are accepted and ignored; a parameter given twice is refused.
// Server settings and credentials are not kept (the store substitute has no
// transport), and AUTHSECRET is never stored nor echoed.
// A nocharacteristic element (self-closed or with an end tag) removes the account:
// the store carrying that account GUID with all its content.
//
// All of a document is checked before anything is applied; a refused document, or
// an add that fails part way, leaves no store behind (stores added earlier by the
// same document are removed again; removals already done stay done).
//
// Parsing never loads a DTD, never resolves entities and never uses the network; a
// document that carries a DOCTYPE is refused.
//
// Threads: any thread may call; calls are serialised within the process. The work
// happens in the message store of the device root in force (plat::DeviceRoot).
#pragma once

#include <string>
#include <string_view>

#include "Platform/MapiTypes.h"

namespace plat {

// dwFlags of DMProcessConfigXML.
constexpr DWORD CFGFLAG_PROCESS = 0x0001;
constexpr DWORD CFGFLAG_METADATA = 0x0002;  // not supported: E_INVALIDARG

// Results (negative: refused; nothing was changed by the refused part).
constexpr HRESULT CONFIG_E_OBJECTBUSY = static_cast<HRESULT>(0x86000001u);     // GUID or name taken
constexpr HRESULT CONFIG_E_ENTRYNOTFOUND = static_cast<HRESULT>(0x86000003u);  // no such account
constexpr HRESULT CONFIG_E_CSPEXCEPTION = static_cast<HRESULT>(0x86000005u);   // refused or failed
constexpr HRESULT CONFIG_E_BAD_XML = static_cast<HRESULT>(0x86000007u);        // malformed or unknown form

// Applies `pszXML` (UTF-16, NUL-terminated). dwFlags must be CFGFLAG_PROCESS.
// *ppszwXMLout (may be null) receives the document as applied, re-serialised with
// the value of AUTHSECRET blanked, or null when the document was refused; it is
// allocated with new WCHAR[] and the caller frees it with delete[].
// S_OK, E_INVALIDARG (null document, bad flags), E_OUTOFMEMORY, or a CONFIG_E_ code.
HRESULT DMProcessConfigXML(LPCWSTR pszXML, DWORD dwFlags, LPWSTR* ppszwXMLout);

// What an EMAIL2 add document carries (see the header comment).
struct Email2Account {
    std::u16string guid;          // braced string form, e.g. u"{01234567-89AB-...}"
    std::u16string serviceName;   // the store's display name
    std::u16string ownerName;     // empty: the NAME parameter is left out
    std::u16string serviceType;   // u"Kavro" or u"IMAP4"
    std::u16string replyAddress;  // inserted as given (the caller lower-cases it)
};

// The add document, piece by piece as the account set-up writes it, with no line
// breaks and the fixed blanks of the empty server parameters. Every inserted text is
// XML-escaped, so any name or address gives a well-formed document.
std::u16string BuildEmail2AddDocument(const Email2Account& account);

// The remove document for `guid` (escaped): `<nocharacteristic type=".."/>`, or with
// an explicit end tag when `explicitEndTag` is true. Both forms mean the same.
std::u16string BuildEmail2RemoveDocument(std::u16string_view guid, bool explicitEndTag);

// `text` with &, <, >, " and ' replaced by their XML entities (safe in attribute
// values and in character data).
std::u16string XmlEscape(std::u16string_view text);

// Reads the braced GUID form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (hex digits of
// either case). False, *guid unchanged, for anything else.
bool ParseBracedGuid(std::u16string_view text, GUID* guid);

// The braced form with upper-case hex digits (38 characters).
std::u16string FormatBracedGuid(const GUID& guid);

}  // namespace plat
