// Feeds arbitrary bytes to the shortpack decoder: the first three bytes
// give the header's sample count, the rest is the stream. Decoded samples
// must survive the encoder and decode back the same.
#include "sphere/codecs/shortpack.h"

#include "memory_fob.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Checksum and truncation notes go to standard output, refusals to our
    // stdio stderr; sanitizer reports still reach fd 2.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    if (FILE *null = std::fopen("/dev/null", "w"))
        stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 1 << 16)
        return 0;
    const int32_t count = data[0] << 16 | data[1] << 8 | data[2];
    SP_HEADER *h = sp_create_header();
    sp_add_field(h, "sample_count", T_INTEGER, &count);
    MemoryFob in(data + 3, size - 3), out;
    int result = -1;
    try {
        result = shortpack_uncompress(in.f, out.f, h);
    } catch (const sphere::codec_exit &e) {
        if (e.status != -1)
            std::abort();
    }
    sp_close_header(h);
    if (result != 0)
        return 0;
    if (out.f->length != 2 * count)
        std::abort();

    std::vector<short> samples(static_cast<size_t>(count));
    if (count > 0)
        std::memcpy(samples.data(), out.f->buf, 2 * static_cast<size_t>(count));
    MemoryFob packed;
    write_shortpacked_data(samples.data(), count, packed.f);
    fob_rewind(packed.f);
    std::vector<short> back(static_cast<size_t>(count), 0);
    if (read_shortpacked_data(back.data(), count, packed.f) != count || back != samples)
        std::abort();
    return 0;
}
