// Compresses arbitrary samples with options taken from the first bytes and
// decodes them again: any difference from the input aborts.
#include "sphere/codecs/shorten.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The first three bytes pick the sample type, channel count, format version, block size and order,
// and the rest is cut to whole frames. Data runs from raw through the compressor into coded, which
// is rewound and decoded into back for comparison with the input. The codec is initialised before
// each direction, and no options are set the second time. A codec exit in either direction aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    static const char *const types[] = {"s8", "u8", "s16hl", "u16hl", "s16lh", "u16lh", "ulaw"};
    const int type = data[0] % 7;
    const int nchan = 1 + (data[0] >> 3) % 3;
    const int version = data[1] % 3;
    const int block = 4 + data[1] / 3 % 60;
    // The order stays below both 17 and the block size, so a block of 4 allows at most 3.
    const int order = version == 0 ? 0 : data[2] % std::min(block, 17);
    const int width = type < 2 || type == 6 ? 1 : 2;
    data += 3;
    size -= 3;
    // With u16hl and two channels a frame is 4 bytes, so 11 remaining bytes become 8.
    size -= size % static_cast<size_t>(width * nchan);

    char message[sphere::exit_message_capacity] = "";
    FOB *raw = fob_create(nullptr), *coded = fob_create(nullptr), *back = fob_create(nullptr);
    if (size > 0)
        fob_fwrite(data, 1, static_cast<int>(size), raw);
    fob_rewind(raw);
    shorten_init();
    shorten_set_ftype(types[type]);
    shorten_set_channel_count(nchan);
    shorten_set_flag(("-v" + std::to_string(version)).c_str());
    shorten_set_flag(("-b" + std::to_string(block)).c_str());
    shorten_set_flag(("-p" + std::to_string(order)).c_str());
    try {
        if (shorten_compress(raw, coded, message) != 1)
            std::abort();
        fob_rewind(coded);
        shorten_init();
        if (shorten_uncompress(coded, back, message) != 1)
            std::abort();
    } catch (const sphere::codec_exit &) {
        std::abort();
    }
    if (static_cast<size_t>(back->length) != size ||
        (size > 0 && std::memcmp(back->buf, data, size) != 0))
        std::abort();
    exitmessage = nullptr;
    fob_destroy(raw);
    fob_destroy(coded);
    fob_destroy(back);
    return 0;
}
