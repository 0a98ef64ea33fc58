// CHTTPClient::ParseResponse and SkipChunkHeaders on random byte streams.
//
// Input: byte 0 picks the proxy protocol (0..2), byte 1 the SOCKS stage, byte 2
// the largest piece a read delivers, byte 3 arms the NTLM capture; the rest is
// what the peer sends. The client is driven as the transport drives it: parse,
// then read the message bytes through SkipChunkHeaders, until the stream ends
// or the parser refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/HTTPClient.h"

namespace {

class StreamClient : public CHTTPClient {
public:
    StreamClient(LONG proxy, const uint8_t* data, size_t size, size_t segment)
        : CHTTPClient(proxy, HTTP_VERSION_1_1, CONNECTION_TYPE_DEFAULT), m_data(data), m_size(size), m_segment(segment)
    {
    }
    bool Read(char* buffer, DWORD size, LONG* read) override
    {
        if (m_pos >= m_size || size == 0)
            return false;
        size_t n = std::min<size_t>({size, m_segment, m_size - m_pos});
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        *read = static_cast<LONG>(n);
        return true;
    }
    DWORD Peek() override { return static_cast<DWORD>(m_size - m_pos); }
    bool AtEnd() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_segment;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    StreamClient client(data[0] % 3, data + 4, size - 4, static_cast<size_t>(data[2] % 64) + 1);
    LONG stage = data[1] % 5;
    if (data[3] & 1)
        client.SetParseChallenge();
    for (int round = 0; round < 64 && !client.AtEnd(); ++round) {
        unsigned char mtp[4];
        char location[260];
        DWORD code = 0;
        DWORD consumed = 0;
        LONG flags = 0;
        if (!client.ParseResponse(REQUEST_TYPE_POST, mtp, static_cast<LONG>(client.Peek()), stage, flags, location,
                                  consumed, &code))
            break;
        // A message body of a length taken from the header, read in pieces.
        DWORD want = (mtp[2] | (mtp[3] << 8)) % 300;
        std::vector<unsigned char> piece(want ? want : 1);
        while (want > 0 && !client.AtEnd()) {
            LONG got = 0;
            if (!client.Read(reinterpret_cast<char*>(piece.data()), want, &got) || got <= 0)
                break;
            std::vector<unsigned char> exact(piece.begin(), piece.begin() + got);
            DWORD count = 2;
            if (!client.SkipChunkHeaders(exact.data(), got, count))
                break;
            if (count > static_cast<DWORD>(got))
                __builtin_trap();
            want -= std::min(want, count);
        }
    }
    return 0;
}
