// Feeds arbitrary bytes to the embedded shorten decoder: every damaged
// stream must end in the codec exit or a clean return, within the cap.
#include "sphere/codecs/shorten.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr int64_t cap = 1 << 22;
    FOB *in = fob_create(nullptr);
    FOB *out = fob_create(nullptr);
    if (!in || !out)
        std::abort();
    if (size > 0)
        fob_fwrite(data, 1, static_cast<int>(size), in);
    fob_rewind(in);
    char message[sphere::exit_message_capacity] = "";
    shorten_init();
    sphere::shorten_set_output_limit(cap);
    try {
        if (shorten_uncompress(in, out, message) != 1)
            std::abort();
    } catch (const sphere::codec_exit &) {
        shorten_reset_flags();
    }
    if (out->length > cap)
        std::abort();
    exitmessage = nullptr;
    fob_destroy(in);
    fob_destroy(out);
    return 0;
}
