// Runs a built tool as a child process and collects its exit code and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// environ is passed to posix_spawn, so the child sees this process's current environment,
// including variables a test sets just before the call.
extern char** environ;

namespace tooltest {

struct ToolResult {
    int exitCode = -1;  // -1: not started or killed by a signal
    std::string out;
    std::string err;
};

// Spawns the program by path, with no PATH search or shell, and args as argv[1..]. It reads stdout
// and stderr to end of file before waiting for the child, and blocks until both are closed.
inline ToolResult RunTool(const std::string& program, const std::vector<std::string>& args)
{
    ToolResult r;
    int outPipe[2], errPipe[2];
    // With O_CLOEXEC, the child keeps no pipe end except the copies that dup2 places on
    // descriptors 1 and 2, and those copies do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write ends, or read never sees end of file and the loop never
    // ends.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc == 0) {
        // Both pipes are drained together. If the child filled one pipe while the parent blocked
        // reading the other, both processes would stop.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&r.out, &r.err};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    // A read of 0 (end of file) or an error retires that descriptor. poll skips
                    // negative descriptors, and the loop stops when both are retired.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        // A child killed by a signal, or a failed spawn, leaves exitCode at -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.exitCode = WEXITSTATUS(status);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return r;
}

// The value of the first line "  key: value" (leading blanks ignored); "" when absent.
inline std::string Field(const std::string& text, const std::string& key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        const size_t first = line.find_first_not_of(' ');
        // The compared length includes ": ", so the key "store" does not match the line "stores:
        // 1".
        if (first != std::string::npos && line.compare(first, key.size() + 2, key + ": ") == 0)
            return line.substr(first + key.size() + 2);
        pos = end + 1;
    }
    return "";
}

}  // namespace tooltest
