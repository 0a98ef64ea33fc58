// The entry points of the handset's own mail program that other programs call: show
// a folder, start a new message, show a message. The device has no mail program of
// its own here, so each call checks its arguments against the message store, records
// what the mail program would have shown in the event journal (Platform/Journal.h),
// and hands the same record to the one installed view (the stand-in mail program of
// a client that draws; none by default).
//
// Results: S_OK once recorded; E_INVALIDARG for a missing or malformed argument;
// MAPI_E_INVALID_ENTRYID for an entry id that is not one of the store's;
// MAPI_E_NOT_FOUND for a store, folder, message or account the store does not hold;
// the store's own failure code when it cannot be opened (nothing is recorded then);
// E_FAIL when the journal line could not be written (the view is still told).
//
// Journal kinds and fields (texts UTF-8, entry ids in lower-case hex):
//   "mail.switch-folder"  store, folder (display name), entryid
//   "mail.compose"        account (the store's display name, "" for none), to, cc, bcc,
//                         subject, body, attachments (count), attachment.N (paths)
//   "mail.display"        store, subject, entryid
//
// Threads: any thread may call; calls are serialised. The view runs on the caller's
// thread and must not call these entry points itself.
#pragma once

#include <string>
#include <vector>

#include "Platform/MapiTypes.h"

namespace plat {

// The record MailComposeMessage takes. cbSize must be kMailComposeRecordSize (the size
// of the handset's record, which callers pass as a constant whatever the width of
// this build's pointers).
constexpr DWORD kMailComposeRecordSize = 44;
// dwFlags: pszAccount names the account by its store's display name (the only way
// offered; without it pszAccount must be null and no account is chosen).
constexpr DWORD kMailComposeAccountIsName = 0x1;

struct MailComposeRecord {
    DWORD cbSize = kMailComposeRecordSize;
    DWORD dwFlags = 0;
    LPCWSTR pszAccount = nullptr;  // compared without regard to case
    LPCWSTR pszTo = nullptr;       // each may be null (empty)
    LPCWSTR pszCc = nullptr;
    LPCWSTR pszBcc = nullptr;
    LPCWSTR pszSubject = nullptr;
    LPCWSTR pszBody = nullptr;
    ULONG cAttachments = 0;
    LPCWSTR* ppszAttachments = nullptr;  // cAttachments file paths
};

// Switches the mail program to a folder given by its entry id (any store).
HRESULT MailSwitchToFolder(ULONG cbEntryID, LPENTRYID entryID);
// Starts the mail program on a new message.
HRESULT MailComposeMessage(const MailComposeRecord* record);
// Shows one message given by its entry id.
HRESULT MailDisplayMessage(ULONG cbEntryID, LPENTRYID entryID);

// What one entry point recorded, as the view receives it.
struct MailProgramRecord {
    std::string kind;  // the journal kind
    std::vector<std::pair<std::string, std::string>> fields;  // UTF-8, as journaled
};

class IMailProgramView {
public:
    virtual void OnMailProgram(const MailProgramRecord& record) = 0;

protected:
    ~IMailProgramView() = default;
};

// Installs the view (null: none). Returns once no call of the previous view is
// running; the caller keeps ownership and keeps it alive while installed.
void SetMailProgramView(IMailProgramView* view);

}  // namespace plat
