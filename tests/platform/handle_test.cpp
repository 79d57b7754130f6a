// Handle kinds, handle state and unknown handles.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

// This program uses the layer and never calls platform_start: the signals
// that end the process keep what the process was started with.
TEST(process_start, using_the_layer_installs_no_signal_handler)
{
    HFILE handle = 0;
    USHORT action = 0;
    EXPECT_EQ(DosOpen("/dev/null", &handle, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, 0), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current = {};
        ASSERT_EQ(::sigaction(signal_number, nullptr, &current), 0);
        EXPECT_TRUE(current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) << signal_number;
    }
}

constexpr USHORT READ_WRITE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

USHORT type_of(HFILE handle)
{
    USHORT type = 0xFFFF;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(handle, &type, &attribute), NO_ERROR);
    return type;
}

// Puts fd in place of standard input while it lives.
class standard_input_as {
public:
    explicit standard_input_as(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
    ~standard_input_as()
    {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(handle_types, opened_objects)
{
    scratch_folder folder;
    test_support::write_file(folder / "file", "x");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The FIFO's open waits for a writer: this one.
    int writer = ::open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct opened {
        std::string name;
        USHORT type;
    } objects[] = {
        {folder / "file", HANDTYPE_FILE},
        {"/dev/null", HANDTYPE_DEVICE},
        {folder / "fifo", HANDTYPE_PIPE},
    };
    for (const opened& o : objects) {
        HFILE handle = 0;
        USHORT action = 0;
        ASSERT_EQ(DosOpen(o.name.c_str(), &handle, &action, 0, 0, OPEN_IF_EXISTS, READ_WRITE, 0), NO_ERROR) << o.name;
        EXPECT_EQ(type_of(handle), o.type) << o.name;
        DosClose(handle);
    }
    ::close(writer);

    scratch_folder pipes;
    pipe_host host(socket_path(pipes.path(), "typed"));
    HFILE pipe = 0;
    ASSERT_EQ(open_pipe("\\\\.\\PIPE\\typed", &pipe), NO_ERROR);
    EXPECT_EQ(type_of(pipe), HANDTYPE_PIPE);
    DosClose(pipe);
}

TEST(handle_types, standard_input_of_each_kind)
{
    scratch_folder folder;
    test_support::write_file(folder / "file", "x");
    int file = ::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
    int device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int fifo[2];
    ASSERT_EQ(::pipe2(fifo, O_CLOEXEC), 0);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    struct kind {
        const char* what;
        int fd;
        USHORT type;
    } kinds[] = {
        {"file", file, HANDTYPE_FILE},
        {"character device", device, HANDTYPE_DEVICE},
        {"pipe", fifo[0], HANDTYPE_PIPE},
        {"socket", sockets[0], HANDTYPE_PIPE},
    };
    for (const kind& k : kinds) {
        standard_input_as input(k.fd);
        EXPECT_EQ(type_of(0), k.type) << k.what;
    }
    for (int fd : {file, device, fifo[0], fifo[1], sockets[0], sockets[1]})
        ::close(fd);
}

TEST(handle_types, standard_input_reads_raw_and_ends_with_count_zero)
{
    int fifo[2];
    ASSERT_EQ(::pipe2(fifo, O_CLOEXEC), 0);
    ASSERT_TRUE(write_all(fifo[1], "ab"));
    ::close(fifo[1]);
    standard_input_as input(fifo[0]);
    char buffer[8] = {};
    USHORT read = 0;
    ASSERT_EQ(DosRead(0, buffer, sizeof buffer, &read), NO_ERROR);
    EXPECT_EQ(std::string(buffer, read), "ab");
    read = 5;
    EXPECT_EQ(DosRead(0, buffer, 1, &read), NO_ERROR);
    EXPECT_EQ(read, 0);
    ::close(fifo[0]);
}

TEST(handle_state, close_on_exec_follows_the_state_and_other_bits_are_kept)
{
    int fifo[2];
    ASSERT_EQ(::pipe2(fifo, 0), 0);
    standard_input_as input(fifo[0]);
    for (USHORT state : {0x0080, 0x2000 | 0x4000, 0x2080 | 0x4000, 0x0000}) {
        ASSERT_EQ(DosSetFHandState(0, state), NO_ERROR);
        USHORT now = 0;
        ASSERT_EQ(DosQFHandState(0, &now), NO_ERROR);
        EXPECT_EQ(now, state);
        EXPECT_EQ((::fcntl(0, F_GETFD) & FD_CLOEXEC) != 0, (state & 0x0080) != 0) << std::hex << state;
    }
    ::close(fifo[0]);
    ::close(fifo[1]);
}

TEST(handles, unknown_and_closed_handles_give_invalid_handle)
{
    scratch_folder folder;
    HFILE closed = 0;
    USHORT action = 0;
    ASSERT_EQ(DosOpen((folder / "f").c_str(), &closed, &action, 0, 0, OPEN_CREATE_NEW, READ_WRITE, 0), NO_ERROR);
    ASSERT_EQ(DosClose(closed), NO_ERROR);

    for (HFILE handle : {closed, HFILE{2}, HFILE{999}, HFILE{0xFFFE}}) {
        char byte = 0;
        USHORT count = 0;
        ULONG position = 0;
        USHORT type = 0;
        USHORT state = 0;
        EXPECT_EQ(DosRead(handle, &byte, 1, &count), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosWrite(handle, &byte, 1, &count), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosClose(handle), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosChgFilePtr(handle, 0, FILE_BEGIN, &position), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosBufReset(handle), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosQHandType(handle, &type, &state), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosQFHandState(handle, &state), ERROR_INVALID_HANDLE) << handle;
        EXPECT_EQ(DosSetFHandState(handle, 0), ERROR_INVALID_HANDLE) << handle;
    }
}

// The byte loops of the programs rely on this: a one-byte read that
// delivers nothing leaves the caller's byte as it was, and a call refused
// at once touches neither the byte nor the count.
TEST(handles, one_byte_calls_that_deliver_nothing_leave_the_callers_variables)
{
    scratch_folder folder;
    HFILE file = 0;
    USHORT action = 0;
    ASSERT_EQ(DosOpen((folder / "empty").c_str(), &file, &action, 0, 0, OPEN_CREATE_NEW, READ_WRITE, 0), NO_ERROR);

    struct read_case {
        HFILE handle;
        USHORT result;
        USHORT count_after;
    };
    for (read_case c : {read_case{file, NO_ERROR, 0}, read_case{HFILE{999}, ERROR_INVALID_HANDLE, 7}}) {
        unsigned char byte = 0x5A;
        USHORT count = 7;
        EXPECT_EQ(DosRead(c.handle, &byte, 1, &count), c.result) << c.handle;
        EXPECT_EQ(count, c.count_after) << c.handle;
        EXPECT_EQ(byte, 0x5A) << c.handle;
    }

    unsigned char byte = 'x';
    USHORT written = 7;
    EXPECT_EQ(DosWrite(HFILE{999}, &byte, 1, &written), ERROR_INVALID_HANDLE);
    EXPECT_EQ(written, 7);
    EXPECT_EQ(DosWrite(file, &byte, 1, &written), NO_ERROR);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(DosClose(file), NO_ERROR);
}

TEST(handles, standard_handles_stay_open)
{
    EXPECT_EQ(DosClose(0), NO_ERROR);
    EXPECT_EQ(DosClose(1), NO_ERROR);
    USHORT type = 0;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(0, &type, &attribute), NO_ERROR);
    EXPECT_EQ(DosQHandType(1, &type, &attribute), NO_ERROR);
}

}  // namespace
}  // namespace platform_test
