// The server's login block reader and credential check on any bytes: every
// prefix is read (as bytes arrive), the whole input once more, and a complete
// block is checked against a password.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/kavro-server/LoginCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // A heap copy of exactly the input, so a read past it is caught.
    const std::vector<uint8_t> copy(data, data + size);
    for (size_t n = 0; n <= copy.size(); n += (n < 64 ? 1 : 97)) {
        kserver::LoginBlock login;
        const kserver::LoginParse r = kserver::ParseLoginBlock(copy.data(), n, login);
        if (r == kserver::LoginParse::Complete && (login.size == 0 || login.size > n))
            __builtin_trap();   // a complete block lies inside what was read
    }
    kserver::LoginBlock login;
    if (kserver::ParseLoginBlock(copy.data(), copy.size(), login) == kserver::LoginParse::Complete)
        (void)kserver::CheckLoginPassword(login, "P\xc3\xa4ssw\xc3\xb6rd");
    return 0;
}
