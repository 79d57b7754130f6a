// pipe_bridge NAME INSTANCES PORT [disconnect]
//
// A named-pipe server for the tests under wine: it creates INSTANCES
// instances of \\.\pipe\NAME and joins each client that connects to a new
// TCP connection to 127.0.0.1:PORT, where the test's reference host
// accepts it. So the host, with all its fault hooks, serves the Windows
// clients, and the pipe they open is a real Windows named pipe with its
// instances, its busy state and its result codes.
//
// When the host ends a connection, the bridge lets the client read what is
// still in the pipe and then closes the instance: the client reads 109. With
// "disconnect" it disconnects the instance instead, without waiting: the
// client reads 233. When the client closes its end, the host reads the end
// of its stream. The instance is then offered again.
//
// It writes "ready" and a line end to standard output once every instance
// exists, and ends when its standard input ends.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD PIPE_BUFFER_SIZE = 64 * 1024;
constexpr int CHUNK_SIZE = 64 * 1024;

struct bridge_options {
    std::string pipe;
    unsigned instances = 1;
    unsigned short port = 0;
    bool disconnect = false;
};

bridge_options options;

HANDLE create_instance()
{
    return ::CreateNamedPipeA(options.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, options.instances, PIPE_BUFFER_SIZE,
                              PIPE_BUFFER_SIZE, 0, nullptr);
}

// One overlapped call on the pipe, waited for; false when it failed.
bool wait_for(HANDLE pipe, OVERLAPPED* pending, BOOL started, DWORD* transferred)
{
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return false;
    return ::GetOverlappedResult(pipe, pending, transferred, TRUE) != 0;
}

bool pipe_read(HANDLE pipe, HANDLE event, char* buffer, DWORD size, DWORD* got)
{
    OVERLAPPED pending{};
    pending.hEvent = event;
    return wait_for(pipe, &pending, ::ReadFile(pipe, buffer, size, nullptr, &pending), got);
}

bool pipe_write_all(HANDLE pipe, HANDLE event, const char* bytes, DWORD count)
{
    while (count > 0) {
        OVERLAPPED pending{};
        pending.hEvent = event;
        DWORD put = 0;
        if (!wait_for(pipe, &pending, ::WriteFile(pipe, bytes, count, nullptr, &pending), &put))
            return false;
        bytes += put;
        count -= put;
    }
    return true;
}

bool await_client(HANDLE pipe, HANDLE event)
{
    OVERLAPPED pending{};
    pending.hEvent = event;
    if (::ConnectNamedPipe(pipe, &pending))
        return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED)
        return true;
    DWORD unused = 0;
    return error == ERROR_IO_PENDING && ::GetOverlappedResult(pipe, &pending, &unused, TRUE);
}

SOCKET connect_host()
{
    SOCKET host = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (host == INVALID_SOCKET)
        return host;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(options.port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    BOOL on = TRUE;
    ::setsockopt(host, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (::connect(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(host);
        return INVALID_SOCKET;
    }
    return host;
}

bool send_all(SOCKET host, const char* bytes, DWORD count)
{
    while (count > 0) {
        int n = ::send(host, bytes, static_cast<int>(count), 0);
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<DWORD>(n);
    }
    return true;
}

struct upstream_state {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
};

// The client's bytes to the host, until the client closes its end or the
// host's end stops it.
void client_to_host(HANDLE pipe, SOCKET host, upstream_state* state)
{
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> buffer(CHUNK_SIZE);
    DWORD got = 0;
    while (!state->stop && pipe_read(pipe, event, buffer.data(), CHUNK_SIZE, &got) &&
           send_all(host, buffer.data(), got)) {
    }
    ::shutdown(host, SD_SEND);
    ::CloseHandle(event);
    state->done = true;
}

// Cancels the client-to-host read until that side has stopped: a read it
// begins just after a cancel is cancelled by the next one.
void stop_upstream(HANDLE pipe, upstream_state* state)
{
    state->stop = true;
    while (!state->done) {
        ::CancelIoEx(pipe, nullptr);
        ::Sleep(1);
    }
}

// One instance for the life of the bridge: a client at a time, joined to a
// connection of its own to the host.
void serve_instance(HANDLE pipe)
{
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> buffer(CHUNK_SIZE);
    for (;;) {
        if (pipe == INVALID_HANDLE_VALUE || !await_client(pipe, event)) {
            std::fprintf(stderr, "pipe_bridge: no instance (%lu)\n", ::GetLastError());
            return;
        }
        SOCKET host = connect_host();
        if (host != INVALID_SOCKET) {
            upstream_state state;
            std::thread upstream(client_to_host, pipe, host, &state);
            for (;;) {
                int n = ::recv(host, buffer.data(), CHUNK_SIZE, 0);
                if (n <= 0 || !pipe_write_all(pipe, event, buffer.data(), static_cast<DWORD>(n)))
                    break;
            }
            // What the client has not read yet stays readable when the
            // instance is closed, once it has been read.
            if (!options.disconnect)
                ::FlushFileBuffers(pipe);
            stop_upstream(pipe, &state);
            upstream.join();
            ::closesocket(host);
        }
        if (options.disconnect) {
            ::DisconnectNamedPipe(pipe);
        } else {
            ::CloseHandle(pipe);
            pipe = create_instance();
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: pipe_bridge NAME INSTANCES PORT [disconnect]\n");
        return 2;
    }
    options.pipe = std::string("\\\\.\\pipe\\") + argv[1];
    options.instances = static_cast<unsigned>(std::atoi(argv[2]));
    options.port = static_cast<unsigned short>(std::atoi(argv[3]));
    options.disconnect = argc > 4 && std::string(argv[4]) == "disconnect";
    WSADATA winsock{};
    if (::WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
        return 3;
    std::vector<HANDLE> instances;
    for (unsigned i = 0; i < options.instances; ++i) {
        HANDLE pipe = create_instance();
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "pipe_bridge: cannot create %s (%lu)\n", options.pipe.c_str(), ::GetLastError());
            return 4;
        }
        instances.push_back(pipe);
    }
    for (HANDLE pipe : instances)
        std::thread(serve_instance, pipe).detach();
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char ignored[256];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), ignored, sizeof ignored, &got, nullptr) && got != 0) {
    }
    return 0;
}
