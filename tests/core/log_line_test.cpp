/*
 * Tests how log lines are output. format_line's exact bytes and ANSI colours are checked for each
 * level. strip_escapes must remove terminal escape sequences. decide_colour's environment
 * precedence is checked on a real terminal and on a pipe. Logger writes through an injected sink
 * and clock. Logger is built from a parsed filter, a colour flag, a sink that receives each
 * finished line, and a clock that returns the time of day, so the tests see exact strings.
 */
#include "core/log_filter.hpp"
#include "core/log_line.hpp"
#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zuv::core::log;

// Only hour, minute and second are set and the other fields stay zero, which is all format_line is
// given here.
std::tm at(int h, int m, int s) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// The time is dim cyan in brackets. Each level name is padded to eight columns, followed by one
// space and the message, and only error is bold.
TEST(LogLine, ExactBytesPerLevel) {
    const auto t = at(14, 3, 7);
    const std::string time = "\x1b[2m\x1b[36m[14:03:07]\x1b[39m\x1b[0m";
    EXPECT_EQ(format_line(Level::info, t, "ok"), time + " \x1b[34mINFO    \x1b[39m ok\n");
    EXPECT_EQ(format_line(Level::warn, t, "w"), time + " \x1b[33mWARN    \x1b[39m w\n");
    EXPECT_EQ(format_line(Level::error, t, "e"), time + " \x1b[1m\x1b[31mERROR   \x1b[39m\x1b[0m e\n");
    EXPECT_EQ(format_line(Level::debug, t, "d"), time + " \x1b[32mDEBUG   \x1b[39m d\n");
    EXPECT_EQ(format_line(Level::trace, t, "t"), time + " \x1b[90mTRACE   \x1b[39m t\n");
    EXPECT_EQ(format_line(Level::info, at(0, 0, 0), ""), "\x1b[2m\x1b[36m[00:00:00]\x1b[39m\x1b[0m \x1b[34mINFO    \x1b[39m \n");
    // The first 19 bytes are the two escape sequences (4 and 5 bytes) plus "[23:59:59]" (10
    // bytes).
    EXPECT_EQ(format_line(Level::info, at(23, 59, 59), "x").substr(0, 19), "\x1b[2m\x1b[36m[23:59:59]");
}

// Covered: CSI sequences with any number of parameters, OSC sequences ended by either BEL or ESC
// \, a character set designation, and the two-byte save and restore sequences. A sequence cut off
// at the end and a lone ESC are dropped too, while multibyte UTF-8 text is kept whole.
TEST(LogLine, StripEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x1b[2m\x1b[36m[14:03:07]\x1b[39m\x1b[0m \x1b[34mINFO    \x1b[39m ok\n", "[14:03:07] INFO     ok\n"},
        {"plain text\n", "plain text\n"},
        {"a\x1b[1;31;48;5;200mb", "ab"},
        {"x\x1b]0;title\x07y", "xy"},
        {"x\x1b]8;;http://h\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},
        {"x\x1b(By", "xy"},
        {"x\x1b" "7y\x1b" "8z", "xyz"},
        {"cut at the end \x1b[", "cut at the end "},
        {"lone \x1b", "lone "},
        {"кириллица \x1b[31mкрасный\x1b[0m", "кириллица красный"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_escapes(c.in), c.out) << c.in;
}

// Colour: environment in the order NO_COLOR, CLICOLOR_FORCE, CLICOLOR, terminal, TERM.
class ColourDecision : public ::testing::Test {
protected:
    void SetUp() override {
        // Opens a pseudo-terminal pair so decide_colour can be asked about a real terminal
        // descriptor as well as the write end of a pipe. O_NOCTTY keeps the test process from
        // taking the pty as its controlling terminal.
        pty_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(pty_, 0);
        // grantpt and unlockpt must both succeed before the slave named by ptsname can be opened.
        ASSERT_EQ(::grantpt(pty_), 0);
        ASSERT_EQ(::unlockpt(pty_), 0);
        terminal_ = ::open(::ptsname(pty_), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal_, 0);
        ASSERT_EQ(::pipe(pipe_), 0);
    }
    void TearDown() override {
        // A descriptor still at -1 was never opened because an ASSERT ended SetUp early, so it is
        // skipped.
        for (int fd : {terminal_, pty_, pipe_[0], pipe_[1]})
            if (fd >= 0) ::close(fd);
    }
    int pty_ = -1;
    int terminal_ = -1;
    int pipe_[2] = {-1, -1};
};

TEST_F(ColourDecision, Table) {
    using Env = std::map<std::string, std::string>;
    // What the rows require: a non-empty NO_COLOR beats everything. A non-empty CLICOLOR_FORCE,
    // even "0", turns colour on for the pipe as well. CLICOLOR=0 turns it off on the terminal.
    // TERM=dumb turns it off unless CLICOLOR=1 or CI is set (even empty), and "DUMB" does not
    // count as dumb.
    const struct {
        Env env;
        bool on_terminal;
        bool on_pipe;
    } cases[] = {
        {{}, true, false},
        {{{"TERM", "xterm-256color"}}, true, false},
        {{{"NO_COLOR", "1"}}, false, false},
        {{{"NO_COLOR", ""}}, true, false},
        {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, false},
        {{{"CLICOLOR_FORCE", "1"}}, true, true},
        {{{"CLICOLOR_FORCE", "0"}}, true, true},
        {{{"CLICOLOR_FORCE", ""}}, true, false},
        {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, true, true},
        {{{"CLICOLOR", "0"}}, false, false},
        {{{"CLICOLOR", "1"}}, true, false},
        {{{"TERM", "dumb"}}, false, false},
        {{{"TERM", "dumb"}, {"CI", ""}}, true, false},
        {{{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, false},
        {{{"TERM", "dumb"}, {"CLICOLOR", "0"}}, false, false},
        {{{"TERM", "DUMB"}}, true, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        SCOPED_TRACE(shown);
        // Returns null for an unset name and "" for one set to empty, so those two cases stay
        // distinct.
        const EnvLookup env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(decide_colour(env, terminal_), c.on_terminal);
        EXPECT_EQ(decide_colour(env, pipe_[1]), c.on_pipe);
    }
}

// Collects every finished line and fixes the clock at 09:05:01, so lines compare byte for byte.
// The sink captures this, so a Captured must outlive its Logger and must not be moved.
struct Captured {
    std::vector<std::string> lines;
    Logger make(const char* filter, bool colour) {
        return Logger(parse_filter(filter).filter, colour, [this](std::string_view l) { lines.emplace_back(l); },
                      [] { return at(9, 5, 1); });
    }
};

TEST(LoggerWrite, ColourOffStripsEveryEscapeIncludingTheMessages) {
    Captured out;
    const auto logger = out.make("info", false);
    // The escapes inside the message are stripped as well, not just those format_line adds.
    logger.write(Level::warn, "t", "disk \x1b[31mfull\x1b[0m");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "[09:05:01] WARN     disk full\n");
}

TEST(LoggerWrite, ColourOnKeepsTheLineAsFormatted) {
    Captured out;
    const auto logger = out.make("info", true);
    // With colour on, escapes inside the message reach the sink exactly as written.
    logger.write(Level::error, "t", "сервис \x1b[1m!");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "\x1b[2m\x1b[36m[09:05:01]\x1b[39m\x1b[0m \x1b[1m\x1b[31mERROR   \x1b[39m\x1b[0m сервис \x1b[1m!\n");
}

TEST(LoggerWrite, LevelGateAndMessagePattern) {
    Captured out;
    // The level gate is checked per target first, then the message must match "^GPIO". Since there
    // is no general directive, other targets such as zuv_api_msp get nothing at all.
    const auto logger = out.make("zuv_api_gpio=debug/^GPIO", false);
    EXPECT_EQ(logger.max_level(), LevelFilter::debug);
    EXPECT_TRUE(logger.enabled(Level::debug, "zuv_api_gpio::transport"));
    EXPECT_FALSE(logger.enabled(Level::trace, "zuv_api_gpio"));
    EXPECT_FALSE(logger.enabled(Level::error, "zuv_api_msp"));
    logger.write(Level::info, "zuv_api_gpio", "GPIO ready");
    // Fails the anchored pattern because it does not start with "GPIO", so only the first line is
    // written.
    logger.write(Level::info, "zuv_api_gpio", "not GPIO");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"[09:05:01] INFO     GPIO ready\n"}));
}

}  // namespace
