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
// read whole. Message-ID, In-Reply-To and References are kept.
//
// Damaged mail keeps what a mail reader would show, and the result's notes say what
// was changed: a multipart whose boundary never appears keeps its text as the body;
// a header block not ended by an empty line ends at the first line that is not a
// header field (the body starts there; the same in the header block after each
// declared boundary); NUL bytes in header lines become U+FFFD while bodies keep every
// byte (they are written through streams); bytes that are not valid UTF-8 in UTF-8
// text become U+FFFD; "Content-Type: text" without a subtype is text/plain; a Date
// without seconds keeps its minute; "From: NAME <>" keeps the name.
//
// Export writes the message back as MIME: From (a sender without a display name as a
// bare address), To, Cc, Subject (encoded when not ASCII), Date, Message-ID (the
// stored one, else a new one), In-Reply-To and References when stored, Importance;
// the bodies as text/plain and text/html (multipart/alternative when both) in UTF-8
// with a transfer encoding chosen for 7-bit transport; attachments base64 with their
// names (multipart/mixed around them), except attached messages (message/rfc822),
// which RFC 2046 allows only as 7bit or 8bit: they are written as they are.
// Attachments whose data is absent from the store (not yet downloaded) are left out
// and counted. Bcc recipients are not written.
//
// Both return false with a reason in *why on failure; nothing is thrown. Import may
// leave a partly written message only when the store fails midway (its entry id is
// then still reported).
#pragma once

#include <string>
#include <vector>

#include "tools/handset/Mapi.h"

namespace handset {

constexpr size_t kMaxEmlBytes = 64u * 1024u * 1024u;
// Parts nested deeper than this (multiparts and attached messages) are not walked:
// the part at that depth is kept whole as one message/rfc822 attachment.
constexpr int kMaxMimeDepth = 32;

struct EmlImportResult {
    std::string entryId;
    unsigned attachments = 0;
    // What the import changed or guessed to keep the content (one line each).
    std::vector<std::string> notes;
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
