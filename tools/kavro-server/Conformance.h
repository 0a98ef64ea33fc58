// The server's own conformance check of what a handset sends, message by
// message, independent of the message layer's parser (which accepts any message
// at least as long as its fixed fields): the exact sizes of the fixed messages
// (DELETE 40, UPDATE READ 41, GET 48, DELETE ACK and UPDATE READ ACK 44, PD ACK
// 8, DBID 9, DBID ACK and INIT CRC 8), INIT of 24n + 4 bytes (8 without pairs),
// ADD ACK of 48 + n, UPDATE WHOLE ACK of 44 or 48 + n, no UNDEF handset id in an
// ADD.
//
// CCheckedTransport sits between the session's message layer and its transport:
// every block received is checked, and the session takes the verdict of each
// command as the message layer hands it over (TakeVerdict), so a message that
// breaks a rule is reported and answered negatively instead of acted upon.
//
// Threads: the session's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrolib/Ntw/src/NtwInterface.h"

namespace kserver {

struct Verdict {
    uint32_t command = 0;
    std::string violation;   // "" when the message keeps the rules
};

// One verdict per message of a received block, in order. A message running
// past the block's end ends the list (the message layer drops the rest too).
std::vector<Verdict> CheckHandsetBlock(const uint8_t* data, size_t length);

class CCheckedTransport final : public INtwInterface {
public:
    explicit CCheckedTransport(INtwInterface* inner) : m_inner(inner) {}

    // The verdict of the next command `command` handed over by the message
    // layer: true with `violation` set when it broke a rule.
    bool TakeVerdict(uint32_t command, std::string& violation);

    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override;
    NTW_INTERFACE_RET ReleaseMessage() override { return m_inner->ReleaseMessage(); }
    NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) override
    {
        return m_inner->PutMessage(data, length);
    }
    NTW_INTERFACE_RET Connect(void* context) override { return m_inner->Connect(context); }
    NTW_INTERFACE_RET Disconnect(bool skipSoftDisconnect) override { return m_inner->Disconnect(skipSoftDisconnect); }
    NTW_INTERFACE_RET KeepAlive() override { return m_inner->KeepAlive(); }
    NTW_INTERFACE_RET SendAuthHeader() override { return m_inner->SendAuthHeader(); }
    bool IsPeerConnected() override { return m_inner->IsPeerConnected(); }
    bool HasPendingData() override { return m_inner->HasPendingData(); }
    bool IsReadable() override { return m_inner->IsReadable(); }
    bool IsJ2MEClient() override { return m_inner->IsJ2MEClient(); }
    void SetAccount(CMAAccount* account) override { m_inner->SetAccount(account); }
    void SetConnectionTag(DWORD tag) override { m_inner->SetConnectionTag(tag); }
    DWORD GetConnectionTag() override { return m_inner->GetConnectionTag(); }
    bool GetServerAddress(DWORD& ip) override { return m_inner->GetServerAddress(ip); }

private:
    INtwInterface* m_inner;
    std::vector<Verdict> m_verdicts;
    size_t m_next = 0;
};

}  // namespace kserver
