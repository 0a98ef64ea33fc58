// MIME message files (.eml) in and out of the message store, through GMime.
//
// Import reads one RFC 5322 / MIME message and creates a message in a folder:
// class "IPM.Note", unread; subject and names decoded (RFC 2047 / RFC 2231); sender
// and sent-representing from From (address type "SMTP"); To, Cc and Bcc as
// recipients; submit and delivery times from Date (else now); the top header block
// as PR_TRANSPORT_MESSAGE_HEADERS; importance from Importance / X-Priority; the first
// inline text/plain part as PR_BODY and the first inline text/html part as
// PR_BODY_HTML, both converted from their charset to UTF-16; every other leaf part
// (and every part marked as an attachment) as an attachment by value with its file
// name, MIME type, size and decoded data. An attached message/rfc822 part is kept
// whole as an attachment. Files larger than kMaxEmlBytes are refused before they are
// read whole.
//
// Export writes the message back as MIME: From, To, Cc, Subject (encoded when not
// ASCII), Date, Message-ID, Importance; the bodies as text/plain and text/html
// (multipart/alternative when both) in UTF-8 with a transfer encoding chosen for 7-bit
// transport; attachments base64 with their names (multipart/mixed around them).
// Attachments whose data is absent from the store (not yet downloaded) are left out
// and counted. Bcc recipients are not written.
//
// Both return false with a reason in *why on failure; nothing is thrown. Import may
// leave a partly written message only when the store fails midway (its entry id is
// then still reported).
#pragma once

#include <string>

#include "tools/handset/Mapi.h"

namespace handset {

constexpr size_t kMaxEmlBytes = 64u * 1024u * 1024u;

struct EmlImportResult {
    std::string entryId;
    unsigned attachments = 0;
};

bool ImportEml(Handset& h, const std::string& folderId, const std::string& mime,
               EmlImportResult* result, std::string* why);

struct EmlExportResult {
    std::string mime;
    unsigned attachments = 0;
    unsigned skipped = 0;  // attachments without data in the store
};

bool ExportEml(Handset& h, const std::string& entryId, EmlExportResult* result, std::string* why);

// Reads a whole file of at most `limit` bytes ("-": standard input).
bool ReadFileLimited(const std::string& path, size_t limit, std::string* out, std::string* why);
// Writes a whole file ("-": standard output).
bool WriteFileWhole(const std::string& path, const std::string& data, std::string* why);

}  // namespace handset
