// The actions of the scripted mode, as one line of the control socket or the
// action part of a script rule:
//
//   push                      rescan the Maildirs now
//   drop                      close the link (no soft disconnect)
//   reset                     close the link with a TCP reset
//   error CODE                a server error (0 = soft disconnect), then close
//   status 0|1                peer connected / peer disconnected
//   redirect HOST[:PORT]      a redirect, then close
//   wipe                      order the device to wipe its data
//   password [TEXT]           ask for the mailbox password (with a prompt)
//   kick TEXT                 a "MAPI result" PD: the handset pauses
//   send-block HEX            a folder-tree block (messages with their lengths)
//   send-raw HEX              bytes on the wire as they stand
//   delay-acks MS             hold acknowledgements back for MS milliseconds
//   reject-login on|off       refuse every login
//   read|unread|delete SID    a change of the server's copy of a mail
//
// Any action may be followed by "user U" to aim it at the sessions of one
// service user (all sessions otherwise).
//
// Threads: re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kserver {

enum class ControlKind {
    Push,
    Drop,
    Reset,
    Error,
    Status,
    Redirect,
    Wipe,
    Password,
    Kick,
    SendBlock,
    SendRaw,
    DelayAcks,
    RejectLogin,
    Read,
    Unread,
    Delete,
};

struct ControlAction {
    ControlKind kind = ControlKind::Push;
    uint64_t number = 0;          // error code, status, milliseconds, SID, on (1) / off (0)
    std::string text;             // redirect target, prompt, kick text
    std::vector<uint8_t> bytes;   // send-block, send-raw
    std::string user;             // empty: every session
};

// Parses one command line (without its line end). False with `error`.
bool ParseControlCommand(const std::string& line, ControlAction& out, std::string& error);

}  // namespace kserver
