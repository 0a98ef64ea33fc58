// The handset's mail item of a stored RFC 822 message (GMime).
//
// Delivery date, the handset's recognition key, is deterministic: the date of
// the topmost Received: header, else Date:, else the file's mtime, in UTC; a
// date outside 1901-2105 falls back to the mtime. Creation and send date are
// Date: (else the delivery date); the modification date is the mtime.
// Addresses are "Name <addr>" or "addr", decoded, groups flattened. The body is
// the first text/plain part that is not an attachment (none: the text of the
// HTML part), cut to `truncate` characters (0: whole) with trunk mode 0x20 when
// cut. A message with a text/html part becomes a CHtmlMail whose HTML body is
// the part's UTF-8 bytes packed two to a code unit, low byte first, followed by
// one zero byte; it is dropped (a CMail, trunk mode 0x20) when body and HTML
// together exceed the truncation size. Maildir flags give the mail flags: S read
// (0x2), R replied (0x8), P forwarded (0x10); Importance: high or X-Priority
// 1|2 gives 0x20, low or 4|5 gives 0x40.
//
// Attachments: every leaf part other than the bodies that is an attachment or
// has a file name, and every message/rfc822 part (named "<name>.eml"). Their
// ids are the 1-based index of the leaf part in a depth-first walk. One is sent
// inline when its decoded size is at most `attachSize`, the inline total stays
// within `maxAttachTotal` and the whole mail within `maxItemBytes`; otherwise it
// is restricted (name and size only, fetched later by id).
//
// Threads: re-entrant once InitMime has run (the program calls it at start).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Items/Mail.h"

namespace kserver {

void InitMime();

struct MailSource {
    MailSource() = default;
    MailSource(std::string path_, std::string flags_, time_t mtime_, uint32_t truncate_)
        : path(std::move(path_)), flags(std::move(flags_)), mtime(mtime_), truncate(truncate_)
    {
    }

    std::string path;       // the message file
    std::string flags;      // Maildir flags
    time_t mtime = 0;
    uint32_t truncate = 0;  // body characters kept; 0 = all
    uint32_t attachSize = 0;         // largest attachment sent inline
    uint32_t maxAttachTotal = 0;     // inline bytes of one mail at most
    uint32_t maxItemBytes = 120000;  // serialized mail at most, inline data included
    // Resolves the In-Reply-To Message-ID to the replied mail's server id
    // (0: unknown); may be empty.
    std::function<uint64_t(const std::string&)> findMessageId;
};

// The mail item (a CHtmlMail when the message has an HTML part); null when the
// file cannot be read or parsed as a message.
std::unique_ptr<CMail> MakeMail(const MailSource& source);
// MakeMail's fields copied into `mail`. False when the file cannot be read.
bool BuildMail(const MailSource& source, CMail& mail);

// The HTML wire form: the bytes packed two to a code unit, low byte first, then
// a zero byte (NUL bytes of the text are left out).
CRMString PackHtml(const std::string& utf8);
// The bytes of a packed HTML body up to its zero byte.
std::string UnpackHtml(const CRMString& packed);

struct AttachmentData {
    std::string name;
    std::string mime;
    std::vector<uint8_t> data;   // decoded
};
// The attachment `id` of a stored message; false when the file or the part is
// missing.
bool ReadAttachment(const std::string& path, uint64_t id, AttachmentData& out);

// The Message-ID of a stored message without its angle brackets ("" when none).
std::string MessageIdOf(const std::string& path);

// The RFC 822 form of a mail the handset sends: From = the account's address and
// display name; To, Cc, Bcc parsed from their texts; Subject; Date = the send
// date (now when it has none); a new Message-ID; In-Reply-To = `inReplyTo`
// when not empty; the body as text/plain UTF-8, with a text/html alternative
// for an HTML mail; attachments that carry data as base64 parts. `recipients`
// receives the addresses of To, Cc and Bcc (bare addresses); `delivered`, when
// given, the same message without its Bcc header (the copy recipients get).
struct Rfc822Options {
    std::string fromAddress;
    std::string fromName;
    std::string inReplyTo;   // a Message-ID without brackets, or ""
};
bool BuildRfc822(const CMail& mail, const Rfc822Options& options, std::string& out,
                 std::vector<std::string>& recipients, std::string* delivered = nullptr);

}  // namespace kserver
