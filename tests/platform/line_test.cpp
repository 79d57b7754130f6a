// Devices and FIFOs opened for reading and writing, as a program opens its
// pipe: lines to a host, which read like a pipe and end with 109; a
// terminal device among them is raw while it is open. Opened read-only, as
// a file to send, they stay files.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host_line.h"
#include "platform/posix/line_modes.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

constexpr USHORT READ_ONLY = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr USHORT READ_WRITE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

struct read_outcome {
    bool returned = false;
    USHORT result = 0xFFFF;
    std::string bytes;
};

// DosRead in a thread of its own, so that a read that never returns fails
// the test instead of hanging it (the thread is then left behind).
read_outcome read_bounded(HFILE handle, USHORT count)
{
    struct shared {
        std::mutex lock;
        std::condition_variable done;
        read_outcome outcome;
    };
    auto state = std::make_shared<shared>();
    std::thread([state, handle, count] {
        std::string buffer(count, '\0');
        USHORT got = 0;
        USHORT result = DosRead(handle, buffer.data(), count, &got);
        std::lock_guard<std::mutex> hold(state->lock);
        state->outcome = {true, result, buffer.substr(0, got)};
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(state->lock);
    state->done.wait_for(hold, wait_limit, [&] { return state->outcome.returned; });
    return state->outcome;
}

USHORT open_name(const std::string& name, USHORT mode, HFILE* handle)
{
    USHORT action = 0;
    return DosOpen(name.c_str(), handle, &action, 0, 0, OPEN_IF_EXISTS, mode, 0);
}

USHORT type_of(HFILE handle)
{
    USHORT type = 0xFFFF;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(handle, &type, &attribute), NO_ERROR);
    return type;
}

TEST(lines, a_fifo_carries_the_hosts_bytes_and_its_end_is_the_pipes_end)
{
    scratch_folder folder;
    const std::string fifo = folder / "line";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The host opens its end for writing; each open waits for the other.
    std::thread host([&] {
        int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (end >= 0) {
            write_all(end, "hello");
            ::close(end);
        }
    });
    HFILE line = 0;
    ASSERT_EQ(open_name(fifo, READ_WRITE, &line), NO_ERROR);
    host.join();
    EXPECT_EQ(type_of(line), HANDTYPE_PIPE);

    read_outcome first = read_bounded(line, 16);
    ASSERT_TRUE(first.returned);
    EXPECT_EQ(first.result, NO_ERROR);
    EXPECT_EQ(first.bytes, "hello");
    // One way only: what the program writes is dropped, never read back.
    USHORT written = 0;
    EXPECT_EQ(DosWrite(line, "k", 1, &written), NO_ERROR);
    EXPECT_EQ(written, 1);
    for (int again = 0; again < 2; ++again) {
        read_outcome end = read_bounded(line, 16);
        ASSERT_TRUE(end.returned) << "the read waited past the host's end";
        EXPECT_EQ(end.result, ERROR_BROKEN_PIPE);
        EXPECT_EQ(end.bytes, "");
    }
    DosClose(line);
}

TEST(lines, a_pseudo_terminal_carries_both_ways_and_its_hang_up_is_the_pipes_end)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(master, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
    const std::string device = ::ptsname(master);

    HFILE line = 0;
    ASSERT_EQ(open_name(device, READ_WRITE, &line), NO_ERROR);
    EXPECT_EQ(type_of(line), HANDTYPE_DEVICE);
    ASSERT_TRUE(write_all(master, "hello"));
    read_outcome shown = read_bounded(line, 16);
    ASSERT_TRUE(shown.returned);
    EXPECT_EQ(shown.result, NO_ERROR);
    EXPECT_EQ(shown.bytes, "hello");
    USHORT written = 0;
    EXPECT_EQ(DosWrite(line, "key", 3, &written), NO_ERROR);
    char typed[3] = {};
    ASSERT_TRUE(read_exactly(master, typed, sizeof typed));
    EXPECT_EQ(std::string(typed, sizeof typed), "key");

    ::close(master);
    read_outcome end = read_bounded(line, 16);
    ASSERT_TRUE(end.returned);
    EXPECT_EQ(end.result, ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosWrite(line, "k", 1, &written), ERROR_BROKEN_PIPE);
    DosClose(line);
}

// What a raw line is, against the settings the user left it with.
void expect_raw_line(const termios& raw, const termios& before)
{
    for (tcflag_t flag : {ECHO, ECHONL, ICANON, ISIG, IEXTEN})
        EXPECT_EQ(raw.c_lflag & flag, 0u) << "local flag " << flag;
    for (tcflag_t flag : {ICRNL, INLCR, IGNCR, IXON, IXOFF, IXANY, ISTRIP, INPCK, BRKINT, PARMRK})
        EXPECT_EQ(raw.c_iflag & flag, 0u) << "input flag " << flag;
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(raw.c_cflag & CREAD, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    constexpr tcflag_t users = PARENB | PARODD | CSTOPB | CLOCAL | HUPCL | CRTSCTS;
    EXPECT_EQ(raw.c_cflag & users, before.c_cflag & users) << "parity, stop bits and modem lines as they were";
    EXPECT_EQ(::cfgetispeed(&raw), ::cfgetispeed(&before));
    EXPECT_EQ(::cfgetospeed(&raw), ::cfgetospeed(&before));
}

TEST(lines, a_terminal_device_is_raw_while_open_and_as_it_was_once_closed)
{
    test_support::host_line host;
    // As `stty -F` leaves it beforehand: a speed and hardware flow control;
    // every other setting is the kernel's default, line mode included.
    termios users = host.settings();
    ASSERT_NE(users.c_lflag & ICANON, 0u);
    ::cfsetspeed(&users, B9600);
    users.c_cflag |= CRTSCTS | CLOCAL;
    ASSERT_EQ(::tcsetattr(host.master(), TCSANOW, &users), 0);
    const termios before = host.settings();

    HFILE line = 0;
    ASSERT_EQ(open_name(host.device(), READ_WRITE, &line), NO_ERROR);
    expect_raw_line(host.settings(), before);

    // Every byte value arrives as sent, and nothing goes back to the host
    // but what is written.
    std::string every_byte;
    for (int value = 0; value < 256; ++value)
        every_byte += static_cast<char>(value);
    ASSERT_TRUE(host.write(every_byte));
    std::string got;
    while (got.size() < every_byte.size()) {
        read_outcome piece = read_bounded(line, 512);
        ASSERT_TRUE(piece.returned) << "after " << got.size() << " bytes";
        ASSERT_EQ(piece.result, NO_ERROR);
        got += piece.bytes;
    }
    EXPECT_EQ(got, every_byte);
    USHORT written = 0;
    ASSERT_EQ(DosWrite(line, "k\n", 2, &written), NO_ERROR);
    EXPECT_EQ(host.read_exact(2), "k\n") << "nothing echoed, no line end added";

    EXPECT_EQ(DosClose(line), NO_ERROR);
    EXPECT_TRUE(test_support::same_line_settings(host.settings(), before));
}

// A pseudo-terminal cannot keep a parity setting; a serial line's settings
// as the user made them keep theirs.
TEST(lines, raw_settings_keep_the_speed_parity_stop_bits_and_modem_lines)
{
    struct users_settings {
        const char* what;
        tcflag_t control;
        speed_t speed;
    } cases[] = {
        {"8N1 at 115200, no modem lines", CS8 | CREAD | CLOCAL, B115200},
        {"7E1 at 9600, hardware flow control", CS7 | PARENB | CREAD | CRTSCTS | HUPCL, B9600},
        {"8O2 at 2400, receiver off", CS8 | PARENB | PARODD | CSTOPB, B2400},
    };
    for (const users_settings& c : cases) {
        SCOPED_TRACE(c.what);
        termios before{};
        before.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | IGNPAR;
        before.c_oflag = OPOST | ONLCR;
        before.c_lflag = ECHO | ECHOE | ICANON | ISIG | IEXTEN;
        before.c_cflag = c.control;
        ::cfsetspeed(&before, c.speed);
        termios raw = raw_line_settings(before);
        expect_raw_line(raw, before);
    }
}

TEST(lines, a_device_with_nothing_to_read_ends_at_once)
{
    HFILE line = 0;
    ASSERT_EQ(open_name("/dev/null", READ_WRITE, &line), NO_ERROR);
    read_outcome end = read_bounded(line, 1);
    ASSERT_TRUE(end.returned);
    EXPECT_EQ(end.result, ERROR_BROKEN_PIPE) << "a read never succeeds with no byte";
    USHORT written = 0;
    EXPECT_EQ(DosWrite(line, "k", 1, &written), NO_ERROR);
    EXPECT_EQ(written, 1);
    DosClose(line);
}

TEST(lines, opened_read_only_they_stay_files_that_end_with_count_zero)
{
    scratch_folder folder;
    const std::string fifo = folder / "source";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (end >= 0) {
            write_all(end, "data");
            ::close(end);
        }
    });
    HFILE source = 0;
    ASSERT_EQ(open_name(fifo, READ_ONLY, &source), NO_ERROR);
    writer.join();
    HFILE device = 0;
    ASSERT_EQ(open_name("/dev/null", READ_ONLY, &device), NO_ERROR);

    std::string got;
    for (;;) {
        read_outcome piece = read_bounded(source, 16);
        ASSERT_TRUE(piece.returned);
        ASSERT_EQ(piece.result, NO_ERROR);
        if (piece.bytes.empty())
            break;
        got += piece.bytes;
    }
    EXPECT_EQ(got, "data");
    read_outcome nothing = read_bounded(device, 16);
    EXPECT_EQ(nothing.result, NO_ERROR);
    EXPECT_EQ(nothing.bytes, "");
    DosClose(source);
    DosClose(device);
}

}  // namespace
}  // namespace platform_test
