/*
 * Starts a program with posix_spawn, with its three standard streams joined to pipes. It then
 * drives the pipes with poll, appending the output to the result and writing the input, until both
 * output pipes reach end of file and the input is written out or refused. Finally it reaps the
 * child and reports a normal exit as its exit code and any other end as -1.
 */
#include "support/CliRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvik::test {

std::string BuiltProgram(const std::string& relativePath) {
    // TARVIK_BINARY_DIR comes from the build; "src/tarvik-cli" becomes that folder followed by
    // "/src/tarvik-cli".
    return std::string(TARVIK_BINARY_DIR) + "/" + relativePath;
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input) {
    // argv needs non-const char* pointers, so the strings are copied into a vector that lives
    // until posix_spawn has run.
    std::vector<std::string> copies;
    copies.push_back(program);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; only the dup2 copies on 0, 1
    // and 2 survive. Without it the child would hold the write end of its own input and never see
    // end of file.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closed its copies of the child's ends above, so that a read returns 0 once the
    // child exits; on failure the remaining ends are closed too.
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Output is read while the input is written, so that neither side can block the other.
    std::size_t written = 0;
    // With no input, the child sees end of file at once. An fd of -1 makes poll skip that entry.
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    CliResult result;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // The loop runs while either output pipe is open or input remains to be written.
    while (open > 0 || fds[2].fd >= 0) {
        if (::poll(fds, 3, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are taken as well, so that the final read returns 0 or fails and
            // the pipe is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // POLLERR or POLLHUP without POLLOUT means the child closed its input; the rest of the
            // input is then dropped, through put = -1.
            ssize_t put = (fds[2].revents & POLLOUT)
                              ? ::write(fds[2].fd, input.data() + written, input.size() - written)
                              : -1;
            if (put > 0)
                written += static_cast<std::size_t>(put);
            if (put < 0 || written == input.size()) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gets -1, the same as the default in CliResult.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& input) {
    return RunProgram(BuiltProgram("src/tarvik-cli"), args, input);
}

} // namespace tarvik::test
