// A program over the platform calls for the type-ahead test: it connects,
// waits for a byte from the host while the user types (so that everything
// typed meanwhile goes into the type-ahead buffer), then takes keys and
// sends their characters to the host in blocks until it takes a '!', and
// ends. The one argument is the pipe name.
#include <string>

#include "platform/os2_calls.h"
#include "platform/platform_start.h"

namespace {

constexpr USHORT BLOCK = 32768;
constexpr UCHAR LAST_KEY = '!';

void say(const std::string& text)
{
    USHORT written = 0;
    DosWrite(1, text.data(), static_cast<USHORT>(text.size()), &written);
}

void send(HFILE pipe, const unsigned char* bytes, USHORT count)
{
    USHORT written = 0;
    if (DosWrite(pipe, bytes, count, &written) != NO_ERROR || written != count)
        DosExit(EXIT_PROCESS, 97);
}

}  // namespace

int main(int argc, char** argv)
{
    platform_start();
    HFILE pipe = 0;
    USHORT action = 0;
    if (argc < 2 ||
        DosOpen(argv[1], &pipe, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0) !=
            NO_ERROR)
        DosExit(EXIT_PROCESS, 99);
    say("connected\r\n");
    char go = 0;
    USHORT count = 0;
    if (DosRead(pipe, &go, 1, &count) != NO_ERROR || count != 1)
        DosExit(EXIT_PROCESS, 98);
    static unsigned char block[BLOCK];
    USHORT held = 0;
    for (;;) {
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);
        block[held++] = key.chChar;
        if (held == BLOCK || key.chChar == LAST_KEY) {
            send(pipe, block, held);
            held = 0;
        }
        if (key.chChar == LAST_KEY) {
            say("done\r\n");
            DosExit(EXIT_PROCESS, 0);
        }
    }
}
