// kavro-server: serves Maildirs and folders of contacts and appointments to
// handsets. Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start,
// 2 for a bad command line or configuration.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/kavro-server/ServerConfig.h"
#include "tools/kavro-server/SyncServer.h"

int main(int argc, char** argv)
{
    kserver::ServerConfig config;
    std::string error;
    switch (kserver::ParseCommandLine(argc, argv, config, error)) {
    case kserver::CommandLine::Help:
        std::fputs(kserver::UsageText(), stdout);
        return 0;
    case kserver::CommandLine::Bad:
        std::fprintf(stderr, "kavro-server: %s\n%s", error.c_str(), kserver::UsageText());
        return 2;
    case kserver::CommandLine::Run:
        break;
    }
    // Every thread inherits the blocked signals; this one waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    kserver::CSyncServer server(std::move(config));
    if (!server.Start(error)) {
        std::fprintf(stderr, "kavro-server: %s\n", error.c_str());
        return 1;
    }
    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}
