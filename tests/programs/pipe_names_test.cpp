// What the real tarvik and tarvik2 take as their pipe: a name where no live
// host is (a file, a folder, a socket file left by a host that died) is
// refused at once with the open-error message; a FIFO and a pseudo-terminal
// are lines to a host, which get the terminal mode, the ends and the exit
// status of a pipe.
#include "program_fixture.h"

#include "host/transcript.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using program_tests::event;
using program_tests::wait_limit;
using tarvik_host::show_bytes;
using test_support::program_run;

struct program {
    const char* binary;
    std::string banner;
};

const program PROGRAMS[] = {
    {TARVIK_BINARY,
     "\r\nTARVIK version 1.01C\r\nTerminal client for named-pipe hosts, single-task edition\r\n\r\n"},
    {TARVIK2_BINARY,
     "\r\nTARVIK2 version 1.00C\r\nTerminal client for named-pipe hosts, two-thread edition\r\n\r\n"},
};

const std::string CONNECTED = "Pipe Connected!\r\n";
const std::string BROKEN = "Broken Pipe!\r\n";

bool raw_mode(const termios& mode)
{
    return (mode.c_lflag & (ECHO | ICANON)) == 0 && (mode.c_lflag & ISIG) != 0;
}

class pipe_names : public program_tests::program_fixture {
protected:
    std::string socket_of(const std::string& name) const { return folder() + "/CoreFxPipe_" + name; }

    static void expect_refused(program_run& client, const program& p, const std::string& name, unsigned code)
    {
        // A name that is no pipe ends the client at once (it never reads a
        // file to its end and then again and again).
        EXPECT_EQ(client.wait_exit(wait_limit), 1) << show_bytes(client.output());
        EXPECT_EQ(show_bytes(client.output()),
                  show_bytes(p.banner + "Error " + std::to_string(code) + " opening named pipe \"" + name +
                             "\"\r\n\r\n"));
        EXPECT_TRUE(client.terminal_restored());
    }
};

TEST_F(pipe_names, a_name_where_no_live_host_is_is_refused_with_the_open_error)
{
    write_file("motd", "Welcome.\r\n");
    std::filesystem::create_directory(path_of("room"));
    // Where a socket should be: a socket file whose host died, a file and
    // a folder.
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_of("stale").copy(address.sun_path, sizeof address.sun_path - 1);
        int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(dead, 1), 0);
        ::close(dead);
    }
    write_file(socket_of("file"), "x");
    std::filesystem::create_directory(socket_of("folder"));

    struct refusal {
        std::string name;
        unsigned code;
    } cases[] = {
        {"motd", 2},            // a file is no pipe
        {"room", 5},            // a folder cannot be opened as one
        {"motd/below", 3},      // a file in the path
        {"nodir\\below", 3},    // a missing folder in the path
        {"\\\\.\\PIPE\\stale", 2},
        {"\\\\.\\PIPE\\file", 2},
        {"//./pipe/folder", 2},
    };
    for (const program& p : PROGRAMS) {
        for (const refusal& c : cases) {
            SCOPED_TRACE(std::string(p.binary) + " " + c.name);
            auto client = run(p.binary, {c.name});
            expect_refused(*client, p, c.name, c.code);
        }
    }
    EXPECT_EQ(read_file("motd"), "Welcome.\r\n");
}

TEST_F(pipe_names, a_fifo_is_a_line_from_the_host_that_ends_as_a_pipe_ends)
{
    const std::string fifo = path_of("line");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.binary);
        event shown, close_now;
        std::thread host([&] {
            int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the client
            if (end < 0)
                return;
            const char text[] = "hello\r\n";
            if (::write(end, text, sizeof text - 1) == sizeof text - 1)
                close_now.wait();
            ::close(end);
        });
        auto client = run(p.binary, {"line"});
        EXPECT_TRUE(client->wait_for_output(CONNECTED + "hello\r\n")) << show_bytes(client->output());
        EXPECT_TRUE(raw_mode(client->settings_now())) << "the terminal mode of a pipe";
        close_now.set();
        host.join();
        EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
        EXPECT_EQ(show_bytes(client->output()), show_bytes(p.banner + CONNECTED + "hello\r\n" + BROKEN));
        EXPECT_TRUE(client->terminal_restored());
    }
}

// The host's end of a pseudo-terminal, raw, as a host on a serial line.
class pseudo_terminal {
public:
    pseudo_terminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::tcgetattr(master_, &raw) != 0)
            throw std::runtime_error("pseudo-terminal");
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
        device_ = ::ptsname(master_);
    }
    ~pseudo_terminal() { hang_up(); }
    const std::string& device() const { return device_; }
    bool write(const std::string& bytes)
    {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // The next byte the client sent, or -1 when none comes in time.
    int read_byte()
    {
        pollfd ready{master_, POLLIN, 0};
        unsigned char byte = 0;
        if (::poll(&ready, 1, static_cast<int>(wait_limit.count())) != 1 || ::read(master_, &byte, 1) != 1)
            return -1;
        return byte;
    }
    void hang_up()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string device_;
};

TEST_F(pipe_names, a_pseudo_terminal_is_a_line_both_ways)
{
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.binary);
        bool single_task = std::string(p.binary) == TARVIK_BINARY;
        pseudo_terminal host;
        auto client = run(p.binary, {host.device()});
        // tarvik sends a key only when asked for one.
        ASSERT_TRUE(host.write(single_task ? "key?\xff\x01" : "key?"));
        ASSERT_TRUE(client->wait_for_output(CONNECTED + "key?")) << show_bytes(client->output());
        EXPECT_TRUE(raw_mode(client->settings_now()));
        client->type("k");
        EXPECT_EQ(host.read_byte(), 'k');
        host.hang_up();
        EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
        EXPECT_EQ(show_bytes(client->output()), show_bytes(p.banner + CONNECTED + "key?" + BROKEN));
        EXPECT_TRUE(client->terminal_restored());
    }
}

TEST_F(pipe_names, ctrl_c_on_a_line_ends_with_the_status_of_a_connection)
{
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.binary);
        pseudo_terminal host;
        auto client = run(p.binary, {host.device()});
        ASSERT_TRUE(host.write("ready"));
        ASSERT_TRUE(client->wait_for_output(CONNECTED + "ready")) << show_bytes(client->output());
        client->type("\x03");
        EXPECT_EQ(client->wait_exit(wait_limit), 0);
        EXPECT_FALSE(client->exited_by_signal());
        EXPECT_TRUE(client->terminal_restored());
    }
}

}  // namespace
