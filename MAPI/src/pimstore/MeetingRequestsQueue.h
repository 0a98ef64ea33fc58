// CMeetingRequestsQueue: the outgoing meeting requests the user sent from the
// handset that wait for their appointment to reach the server, and the marks of
// appointments that reached the server before any request for them was seen.
//
// A request is reported to the engine only after the engine has taken the meeting's
// appointment: the request seen first waits here (TakeCalendarSentOrWait finds no mark
// and queues it) until the appointment is fetched (TakeWaitingOrMark hands it
// out); an appointment fetched first leaves a mark that the request seen later
// consumes at once. Each element is consumed by exactly one of those two events.
// Kept in memory only: waiting requests are lost when the adapter ends.
//
// Every member takes the queue's own lock; any thread may call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "MAPI/src/pimstore/MAPIItem.h"

class CMeetingRequestsQueue {
public:
    struct Element {
        MAPIItem m_Request;        // the request's descriptor, without content
        std::string m_GlobalId;    // the meeting's global object id bytes
        bool m_bCalendarSent = false;  // a mark: the appointment reached the server first
    };

    // An outgoing request was seen: removes the mark of this meeting and answers true
    // (the request may go at once); without a mark the request (its descriptor, the
    // content dropped) is appended to wait for its appointment, false. One step under
    // the lock, so a fetch of the appointment cannot fall between the two.
    bool TakeCalendarSentOrWait(const std::string& globalId, const MAPIItem& request);
    // The appointment of this meeting reached the server: the first request waiting
    // for it is removed into *request (true). Without one, a mark is left (false);
    // a meeting already marked keeps its one mark, so fetching an appointment twice
    // neither duplicates the mark nor hands out an empty request.
    bool TakeWaitingOrMark(const std::string& globalId, MAPIItem& request);

    // A copy of the elements, in order (for logs and tests).
    std::vector<Element> Snapshot() const;

private:
    mutable std::mutex m_lock;
    std::vector<Element> m_items;
};
