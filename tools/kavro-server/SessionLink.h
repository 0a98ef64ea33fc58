// CSessionLink: the message layer of one server session, the folder tree's own
// CFolderTreeNtw. A server session handles item commands from its first message
// on (it is never waiting for an account of its own) and sends what one pass of
// the session produced at the end of that pass (Flush), not after the
// handset's timed flush.
//
// Threads: the session's thread only.
#pragma once

#include "kavrolib/FolderTree/src/FolderTreeNtw.h"

namespace kserver {

class CSessionLink final : public CFolderTreeNtw {
public:
    explicit CSessionLink(DbgLogger* logger) : CFolderTreeNtw(logger) {}

protected:
    bool IsAwaitingAccount() const override { return false; }
};

}  // namespace kserver
