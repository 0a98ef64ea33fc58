// The server's HTTP request reader on any bytes, as a stream of requests, and
// the conformance check of a received folder-tree block on the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/kavro-server/Conformance.h"
#include "tools/kavro-server/HttpLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::vector<uint8_t> copy(data, data + size);
    size_t pos = 0;
    while (pos < copy.size()) {
        kserver::HttpRequest request;
        const kserver::HttpParse r = kserver::ParseHttpRequest(copy.data() + pos, copy.size() - pos, request);
        if (r != kserver::HttpParse::Complete)
            break;
        if (request.size == 0 || request.size > copy.size() - pos || request.body.size() > request.size)
            __builtin_trap();   // a request is made of the bytes it consumed
        pos += request.size;
    }
    const std::vector<kserver::Verdict> verdicts = kserver::CheckHandsetBlock(copy.data(), copy.size());
    if (verdicts.size() > copy.size() / 4)
        __builtin_trap();   // every message takes its 4-byte length at least
    return 0;
}
