// Terminal bytes into the key decoder, cut into pieces where the input says,
// with the escape delay running out at the cuts. Every key taken out must be
// a delivered keystroke.
#include <cstdint>
#include <cstdlib>

#include "platform/keys/key_decoder.h"

namespace {

void take_keys(key_decoder* decoder, bool force)
{
    KBDKEYINFO key{};
    for (int guard = 0; guard < 4096; ++guard) {
        key_decoder_result result = force ? key_decoder_force(decoder, &key) : key_decoder_next(decoder, &key);
        if (result != key_decoder_result::key)
            return;
        if (key.fbStatus == 0)
            std::abort();
    }
    std::abort();  // more keys than bytes: the decoder is spinning
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char* const terms[] = {"xterm", "vt220", "rxvt-unicode", "linux", "screen", "tmux-256color", ""};
    key_decoder* decoder = key_decoder_create(terms[data[0] % 7]);
    // The second byte sets where the input is cut; the escape delay runs
    // out after every piece whose length is odd.
    std::size_t piece = size > 1 ? 1 + data[1] % 16 : 1;
    for (std::size_t at = 2; at < size; at += piece) {
        std::size_t count = size - at < piece ? size - at : piece;
        std::size_t pushed = 0;
        while (pushed < count) {
            std::size_t took = key_decoder_push(decoder, data + at + pushed, count - pushed);
            pushed += took;
            take_keys(decoder, false);
            if (took == 0)
                take_keys(decoder, true);
        }
        if (count % 2 == 1)
            take_keys(decoder, true);
    }
    take_keys(decoder, true);
    key_decoder_destroy(decoder);
    return 0;
}
