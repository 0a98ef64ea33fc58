/*
 * Splits a received block into length-prefixed messages and checks each one's size or fields by
 * its command number, giving one verdict per message. CCheckedTransport passes every call through
 * to the inner transport. After each successful GetMessage it replaces its verdict list and
 * rewinds the cursor that TakeVerdict advances. Verdicts therefore have to be taken before the
 * next block is fetched.
 */
#include "tools/kavro-server/Conformance.h"

namespace kserver {

namespace {

// Little-endian; the top byte is widened first so that a value of 0x80 or more is not shifted into
// int's sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

const char* Name(uint32_t command)
{
    static const char* const names[] = {
        "ADD", "DELETE", "UPDATE WHOLE", "UPDATE READ", "GET", "ADD ACK", "DELETE ACK", "UPDATE WHOLE ACK",
        "UPDATE READ ACK", "GET ACK", "PD", "PD ACK", "INIT", "DBID", "DBID ACK", "INIT CRC", "INIT ACK",
    };
    return command < 17 ? names[command] : "unknown command";
}

// n counts the whole message, including its 4-byte command; an empty result means no rule was
// broken.
std::string Check(const uint8_t* m, uint32_t n)
{
    const uint32_t command = U32(m);
    auto size = [&]() { return std::string(Name(command)) + " of " + std::to_string(n) + " bytes"; };
    auto exact = [&](uint32_t want) { return n == want ? std::string() : size(); };
    switch (command) {
    case 0:   // ADD: the handset's id must be its own
        if (n >= 12 && U32(m + 4) == 0xFFFFFFFFu && U32(m + 8) == 0)
            return "ADD with an undefined handset id";
        return {};
    case 1:
        return exact(40);
    case 3:
        return exact(41);
    case 4:
        return exact(48);
    case 6:
    case 8:
        return exact(44);
    case 11:
    case 14:
    case 15:
        return exact(8);
    case 13:
        return exact(9);
    case 5:
    case 7:
        if (command == 7 && n == 44)
            return {};
        // The 32-bit count at offset 44 is widened so that adding 48 cannot wrap; a count of 10
        // requires n = 58.
        if (n < 48 || static_cast<uint64_t>(U32(m + 44)) + 48 != n)
            return size();
        return {};
    case 12:
    case 16: {
        if (n < 8)
            return size();
        const uint64_t count = U32(m + 4);
        // A pair count of 2 requires 52 bytes; count is 64-bit, so 24*count cannot overflow.
        return (count == 0 ? 8 : 24 * count + 4) == n ? std::string() : size();
    }
    default:
        return {};   // ADD's body, UPDATE WHOLE, GET ACK, PD: the parser checks them
    }
}

}  // namespace

std::vector<Verdict> CheckHandsetBlock(const uint8_t* data, size_t length)
{
    std::vector<Verdict> out;
    size_t pos = 0;
    // Both tests subtract from length, which pos never exceeds, so nothing can wrap; each message
    // is a 4-byte length followed by n bytes.
    while (length - pos >= 4) {
        const uint32_t n = U32(data + pos);
        pos += 4;
        if (n > length - pos)
            break;
        Verdict v;
        if (n >= 4) {
            v.command = U32(data + pos);
            v.violation = Check(data + pos, n);
        } else {
            // The message is shorter than a command field, so there is nothing to check: it is
            // marked with all ones and gets no violation.
            v.command = 0xFFFFFFFFu;
        }
        out.push_back(std::move(v));
        pos += n;
    }
    return out;
}

bool CCheckedTransport::TakeVerdict(uint32_t command, std::string& violation)
{
    // Verdicts for other commands are passed over for good, so calls must follow the order in
    // which the message layer hands the commands over.
    while (m_next < m_verdicts.size()) {
        Verdict& v = m_verdicts[m_next++];
        if (v.command != command)
            continue;   // skipped by the message layer (an unknown id)
        violation = std::move(v.violation);
        return !violation.empty();
    }
    return false;
}

NTW_INTERFACE_RET CCheckedTransport::GetMessage(unsigned char*& data, DWORD& length)
{
    const NTW_INTERFACE_RET r = m_inner->GetMessage(data, length);
    // A failed read keeps the previous block's verdicts.
    if (r == NTW_INTERFACE_RET_OK && data) {
        m_verdicts = CheckHandsetBlock(data, length);
        m_next = 0;
    }
    return r;
}

}  // namespace kserver
