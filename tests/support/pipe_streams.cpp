#include "pipe_streams.h"

#include "bytes.h"
#include "open_pipe.h"
#include "wait_limit.h"

#include "host/host_session.h"
#include "host/stream_pattern.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace test_support {

USHORT write_all(HFILE pipe, const std::string& bytes, std::size_t piece)
{
    for (std::size_t done = 0; done < bytes.size();) {
        USHORT count = static_cast<USHORT>(std::min(piece, bytes.size() - done));
        USHORT written = 0;
        USHORT result = DosWrite(pipe, bytes.data() + done, count, &written);
        if (result != NO_ERROR)
            return result;
        done += written;
    }
    return NO_ERROR;
}

void expect_two_way_stream(tarvik_host::pipe_server& server, const std::string& argument, bool peeks)
{
    const std::string down = tarvik_host::stream_pattern(0, 2 << 20);
    const std::string up = tarvik_host::stream_pattern(17, 1 << 20);
    std::string at_host;
    std::thread host_thread([&] {
        auto host = server.accept(wait_limit);
        if (!host)
            return;
        std::thread reader([&] { at_host = host->read_exact(up.size(), wait_limit).bytes; });
        EXPECT_TRUE(host->write(down));
        reader.join();
        host->close();
    });

    HFILE pipe = 0;
    USHORT opened = open_pipe(argument, &pipe);
    EXPECT_EQ(opened, NO_ERROR);
    if (opened != NO_ERROR) {
        server.stop();
        host_thread.join();
        return;
    }
    USHORT type = 0;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(pipe, &type, &attribute), NO_ERROR);
    EXPECT_EQ(type, HANDTYPE_PIPE);

    USHORT write_result = 0xFFFF;
    std::thread writer([&] { write_result = write_all(pipe, up, 1000); });
    std::string received;
    USHORT read_result = NO_ERROR;
    std::size_t peeked_in_all = 0;
    while (received.size() < down.size() && read_result == NO_ERROR) {
        char buffer[40000];
        USHORT got = 0;
        if (peeks && received.size() >= 100000 && received.size() < 1000000) {
            char shown[sizeof buffer];
            USHORT peeked = 0;
            EXPECT_EQ(DosPeekNmPipe(pipe, shown, sizeof shown, &peeked, nullptr, nullptr), NO_ERROR);
            if (peeked != 0) {
                read_result = DosRead(pipe, buffer, peeked, &got);
                EXPECT_EQ(got, peeked);
                EXPECT_EQ(std::string(buffer, got), std::string(shown, got)) << "at " << received.size();
                received.append(buffer, got);
                peeked_in_all += got;
                continue;
            }
        }
        USHORT count = received.size() < 100000 ? 1 : sizeof buffer;
        read_result = DosRead(pipe, buffer, count, &got);
        received.append(buffer, got);
    }
    if (peeks) {
        EXPECT_GT(peeked_in_all, 0u);
    }
    writer.join();
    host_thread.join();
    EXPECT_EQ(read_result, NO_ERROR);
    EXPECT_EQ(write_result, NO_ERROR);
    EXPECT_TRUE(same_bytes(received, down));
    EXPECT_TRUE(same_bytes(at_host, up));

    char byte = 0;
    USHORT got = 0;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &got), ERROR_BROKEN_PIPE);
    EXPECT_EQ(got, 0);
    // A write too large to be held for later meets the end at once.
    const std::string more(60000, 'x');
    USHORT written = 0;
    EXPECT_EQ(DosWrite(pipe, more.data(), static_cast<USHORT>(more.size()), &written), ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
}

void expect_writes_before_dosexit_to_arrive(tarvik_host::pipe_server& server, const std::string& argument)
{
    const std::string last = tarvik_host::stream_pattern(5, 150000);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HFILE pipe = 0;
        if (open_pipe(argument, &pipe) != NO_ERROR || write_all(pipe, last, 30000) != NO_ERROR)
            ::_exit(99);
        DosExit(EXIT_PROCESS, 7);
    }
    auto host = server.accept(wait_limit);
    if (!host)
        ::kill(child, SIGKILL);  // it waits no longer than the host
    auto got = host ? host->read_to_end(wait_limit) : tarvik_host::bytes_read{};
    if (host)
        host->close();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(host);
    EXPECT_EQ(got.status, tarvik_host::io_status::peer_closed);
    EXPECT_EQ(got.bytes.size(), last.size());
    EXPECT_TRUE(same_bytes(got.bytes, last));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace test_support
