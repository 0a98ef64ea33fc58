// The system message boxes of the device's other processes. A program without a
// window of its own (the sync engine's adapter, say) shows a system message box; the
// shell writes it into the device's journal (Platform/Shell.h kSystemMessageBoxKind),
// and the presenter of the process that has the screen follows the journal and shows
// the newest such box over its windows until its OK is tapped.
//
// Threads: one follower is polled by one thread at a time (the presenter's watcher).
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

class JournalBoxFollower {
public:
    // Follows the journal of the current device root from its present end: boxes
    // journaled before are not shown.
    JournalBoxFollower();

    // Reads the whole lines appended since the last poll and shows the newest box of
    // another process among them (ShowJournaledMessageBox). A line still being
    // written is read once whole; lines that are not a message box, that are not
    // valid JSON or that come from this process are passed over. When the device root
    // changes, the new journal is followed from its present end; when the journal was
    // replaced or cut shorter, from its start. Returns the number of boxes found.
    int Poll();

private:
    std::string JournalPath() const;
    void StartAtEnd();
    int TakeLines(const char* bytes, size_t size);

    std::string m_path;
    off_t m_offset = 0;
    ino_t m_inode = 0;
    std::string m_partial;   // the start of a line not yet ended
    bool m_skipping = false; // inside a line too long to keep: drop it to its end
};

}  // namespace plat
