/*
 * Runs peer programs as child processes wired to pipes and learns each one's port from its first
 * output line. Closing the child's input asks it to end. Also builds the command line for Python
 * peer scripts and finds an unused loopback port. A PeerProcess owns the child's pid and the write
 * end of its stdin until it is destroyed.
 */
#include "test_support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zuv::rpc::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these descriptors out of exec'd programs; the dup2 copies in the child lack
    // the flag, so its stdin and stdout survive execv.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only if execv fails; _Exit leaves without running destructors on the state
        // copied from the parent.
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    // Read the "PORT <n>" line, waiting at most 20 s.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop stops on timeout, end of file or a read error, leaving a partial line that then
    // fails the parse below.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1) {
        throw std::runtime_error("peer did not start: " + argv.back() + ": " + line);
    }
    port_ = static_cast<unsigned short>(port);
}

PeerProcess::~PeerProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // A moved-from object has pid -1 and skips waiting.
    if (pid_ <= 0) return;
    // 200 checks at 50 ms each give the 10 s bound.
    for (int i = 0; i < 200; ++i) {  // up to 10 s for a clean end, then kill
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

PeerProcess python_peer(const std::string& script, const std::vector<std::string>& args) {
    ::setenv("PYTHONPATH", ZUV_BINARY_DIR "/tests/rpc", 1);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ZUV_SOURCE_DIR) + "/tests/rpc/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return PeerProcess(std::move(argv));
}

unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v6::loopback(), 0});
    // The acceptor closes on return, so the port is free again, though another process may take it
    // before the caller does.
    return acceptor.local_endpoint().port();
}

}  // namespace zuv::rpc::testing
