// The handset's mail item of a stored RFC 822 message (GMime).
//
// Delivery date, the handset's recognition key, is deterministic: the date of
// the topmost Received: header, else Date:, else the file's mtime, in UTC; a
// date outside 1901-2105 falls back to the mtime. Creation and send date are
// Date: (else the delivery date); the modification date is the mtime.
// Addresses are "Name <addr>" or "addr", decoded, groups flattened. The body is
// the first text/plain part that is not an attachment, cut to `truncate`
// characters (0: whole) with trunk mode 0x20 when cut. Maildir flags give the
// mail flags: S read (0x2), R replied (0x8), P forwarded (0x10); Importance:
// high or X-Priority 1|2 gives 0x20, low or 4|5 gives 0x40.
//
// Threads: re-entrant once InitMime has run (the program calls it at start).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "Items/Mail.h"

namespace kserver {

void InitMime();

struct MailSource {
    std::string path;       // the message file
    std::string flags;      // Maildir flags
    time_t mtime = 0;
    uint32_t truncate = 0;  // body characters kept; 0 = all
};

// False when the file cannot be read or parsed as a message.
bool BuildMail(const MailSource& source, CMail& mail);

// The RFC 822 form of a mail the handset sends: From = the account's address and
// display name; To, Cc, Bcc parsed from their texts; Subject; Date = the send
// date (now when it has none); a new Message-ID; the body as text/plain UTF-8.
// `recipients` receives the number of addresses of To, Cc and Bcc.
bool BuildRfc822(const CMail& mail, const std::string& fromAddress, const std::string& fromName, std::string& out,
                 int& recipients);

}  // namespace kserver
