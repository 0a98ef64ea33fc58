/*
 * Pairs each outgoing meeting request with its appointment reaching the server, keyed by the
 * meeting's global id, in one vector under one mutex. Whichever event comes first leaves an
 * element, and the other event removes it.
 */
#include "MAPI/src/pimstore/MeetingRequestsQueue.h"

bool CMeetingRequestsQueue::TakeCalendarSentOrWait(const std::string& globalId, const MAPIItem& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only marks are matched here. Requests already waiting for the same meeting stay, and this
    // one is appended behind them.
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (it->m_bCalendarSent && it->m_GlobalId == globalId) {
            m_items.erase(it);
            return true;
        }
    }
    Element e;
    e.m_Request = request;
    e.m_Request.m_pItem = nullptr;  // the descriptor only: the content is read when it is fetched
    e.m_GlobalId = globalId;
    e.m_bCalendarSent = false;
    m_items.push_back(std::move(e));
    return false;
}

bool CMeetingRequestsQueue::TakeWaitingOrMark(const std::string& globalId, MAPIItem& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    bool marked = false;
    // Marks are noted and passed over, so the earliest waiting request for this id is handed out
    // wherever it sits in the vector.
    for (auto it = m_items.begin(); it != m_items.end(); ++it) {
        if (it->m_GlobalId != globalId)
            continue;
        if (it->m_bCalendarSent) {
            marked = true;  // one mark per meeting, never handed out as a request
            continue;
        }
        request = it->m_Request;
        m_items.erase(it);
        return true;
    }
    if (marked)
        return false;
    Element mark;
    mark.m_GlobalId = globalId;
    mark.m_bCalendarSent = true;
    m_items.push_back(std::move(mark));
    return false;
}

std::vector<CMeetingRequestsQueue::Element> CMeetingRequestsQueue::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items;
}
