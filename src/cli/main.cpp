/*
 * Runs the tool. A parse that ends the process writes its text, with colour decided for the target
 * stream, and then calls the host's exit; otherwise the schema tree is loaded and the list or info
 * text is written to standard output. Alongside sit raw descriptor helpers for writing everything
 * and for reading the process's own command line.
 */
#include "cli/main.hpp"

#include "cli/command_line.hpp"
#include "cli/info.hpp"
#include "cli/list.hpp"
#include "cli/schema_tree.hpp"
#include "core/log_line.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuv::cli {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor inherited from the parent: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            // A poll interrupted by a signal returns to the write loop; any other poll failure
            // stops it.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            // A write of zero bytes, or any other error, ends the loop as a failure.
            return false;
        }
    }
    return true;
}

std::vector<std::string> process_command_line() {
    std::vector<std::string> args;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Each argument ends with a NUL.
    for (std::size_t start = 0; start < all.size();) {
        // An empty argument between two NULs becomes an empty string, and a last argument without
        // its NUL is still taken.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

std::vector<std::string> skip_launcher_args(std::vector<std::string> args) {
    std::size_t skipped = 0;
    struct stat st {};
    while (skipped < args.size() && ::stat(args[skipped].c_str(), &st) == 0) ++skipped;
    // Removes the arguments up to the first one that does not name an existing path; everything
    // from that point on is kept.
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(skipped));
    return args;
}

core::Result<void> cli_main(std::span<const std::string> args, const Host& host) {
    auto parsed = parse_command_line(args);
    if (auto* finish = std::get_if<Finish>(&parsed)) {
        host.flush();
        // Colour depends on the environment and on the stream the text goes to; without colour the
        // escapes are stripped first.
        const bool colour = core::log::decide_colour([](const char* name) { return std::getenv(name); }, finish->fd);
        write_all(finish->fd, colour ? finish->text : core::log::strip_escapes(finish->text));
        host.exit(finish->status);
        // Reached only if the host's exit returns.
        return {};
    }
    auto tree = config_tree();
    if (!tree) return std::unexpected(std::move(tree.error()));
    std::string out;
    if (const auto* info = std::get_if<RunInfo>(&parsed)) {
        auto text = info_text(std::move(*tree), info->field);
        if (!text) return std::unexpected(std::move(text.error()));
        out = std::move(*text);
    } else {
        out = list_text(*tree);
    }
    // The host's streams are flushed before the raw write to the descriptor, so their buffered
    // output stays ahead of it.
    host.flush();
    // A reader that has gone away (`| head -1`) has all it wanted: stop there, as tools do.
    write_all(STDOUT_FILENO, out);
    return {};
}

}  // namespace zuv::cli
