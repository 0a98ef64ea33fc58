// CNtwImpl::GetMessage on random byte streams.
//
// The transport runs in server mode on the application's external socket, one
// end of a socket pair; the input is written into the other end, which is then
// shut for writing, so that every read ends at the input's end instead of
// waiting. GetMessage is called until the transport closes the link or nothing
// is left. The account password is "secret" (the seeds are messages under it).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/src/EngineInterfaces.h"

namespace {

constexpr size_t kMaxInput = 100000;   // stays within the socket buffer
constexpr int kMaxCalls = 100000;

class PlugIns : public IPlugInManager {
public:
    int IsServer() override { return 1; }
    unsigned GetExternalSocket() override { return socket; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE) override { return nullptr; }
    CRMOsThread* CreateEngineThread() override { return nullptr; }
    unsigned GetClientModeMask() override { return mask; }
    void SetClientModeMask(unsigned m) override { mask = m; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}

    unsigned socket = 0xFFFFFFFFu;
    unsigned mask = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int bufferSize = 4 * static_cast<int>(kMaxInput);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fds[1], data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    static DbgLogger logger(-1);
    CMAAccount account;
    account.SetLocal(7);
    account.SetUser(CRMString("user@example.com"));
    account.SetPwd(CRMString("secret"));
    PlugIns plugIns;
    plugIns.socket = static_cast<unsigned>(fds[0]);
    {
        CNtwImpl ntw(&logger, &plugIns, nullptr, CRMString("/nonexistent-kavro-fuzz"), CRMString(), &account, nullptr);
        if (ntw.Connect(nullptr) == NTW_INTERFACE_RET_OK) {
            for (int i = 0; i < kMaxCalls && ntw.IsConnected(); ++i) {
                unsigned char* body = nullptr;
                DWORD length = 0;
                const NTW_INTERFACE_RET r = ntw.GetMessage(body, length);
                if (r == NTW_INTERFACE_RET_OK) {
                    // Touch every byte handed out.
                    volatile unsigned char sum = 0;
                    for (DWORD k = 0; k < length; ++k)
                        sum = static_cast<unsigned char>(sum + body[k]);
                    ntw.ReleaseMessage();
                }
            }
        }
    }
    ::close(fds[1]);
    return 0;
}
