// Feeds arbitrary bytes to the wavpack decoder; whatever it decodes must
// survive the encoder and decode back to the same bytes.
#include "sphere/codecs/wavpack.h"

#include "memory_fob.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The codec's error line on every refused input would flood the log;
    // only our stdio stream moves, so sanitizer reports still reach fd 2.
    if (FILE *null = std::fopen("/dev/null", "w"))
        stderr = null;
    wavpack_set_progname("wavpack");
    wavpack_set_max_output(1 << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    MemoryFob in(data, size), out;
    try {
        wavpack_unpack(in.f, out.f);
    } catch (const sphere::codec_exit &e) {
        if (e.status != 1)
            std::abort();
        return 0;
    }
    if (out.f->length > (1 << 22))
        std::abort();
    if (out.f->length == 0)
        return 0;

    wavpack_set_monoflg(data[size - 1] & 1);
    wavpack_set_byteflg(data[size - 1] >> 1 & 1);
    MemoryFob plain(out.f->buf, static_cast<size_t>(out.f->length)), packed, back;
    try {
        wavpack_pack(plain.f, packed.f);
        fob_rewind(packed.f);
        wavpack_unpack(packed.f, back.f);
    } catch (const sphere::codec_exit &) {
        std::abort();
    }
    if (back.f->length != out.f->length ||
        std::memcmp(back.f->buf, out.f->buf, static_cast<size_t>(out.f->length)) != 0)
        std::abort();
    return 0;
}
