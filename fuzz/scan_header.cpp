// Scans arbitrary bytes as a mirel header text into a Signal, queries single
// keywords (by item and by head_scanf into storage of the size it assumes),
// and builds a new header from the result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "signal/internal.h"
#include "signal/keyvalue.h"
#include "signal/sig_header.h"
#include "signal/signal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The header functions report on standard output; keep the run quiet.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

namespace {

// head_scanf of a keyword into storage that any of its formats fits; a
// holder format leaves a new text or word list there for the caller.
void scan_keyword(MirelHeader *h, const char *keyword)
{
    const char *f = get_keyword_format(h, keyword);
    const std::string format = f ? f : "";
    alignas(16) char storage[SIG_VALUE_SIZE + 16] = {};
    head_scanf(h, keyword, storage);
    void *held = nullptr;
    std::memcpy(&held, storage, sizeof held);
    if (format == "#list")
        sig::detail::free_name_list(static_cast<NameNode *>(held));
    else if (format == "#astr" || format == "#cstr" || format == "#string")
        std::free(held);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    MirelHeader *h = w_new_header(static_cast<int>(size));
    if (!h)
        return 0;
    if (size)
        std::memcpy(h->text, data, size);
    Signal *s = new_signal(nullptr, -1, nullptr, nullptr, 0, 0.0, 0);
    if (!s) {
        std::free(h->text);
        std::free(h);
        return 0;
    }
    setup_access(s);
    get_header_args(h->text, head_a0, h->nbytes);
    char format[10];
    for (const char *k : {"gain", "identifiers", "title", "type_name", "frequency", "note"})
        get_header_item(h, k, format);
    for (const char *k : {"frequency", "title", "identifiers", "samples", "type_code", "note"})
        scan_keyword(h, k);
    s->header = h;
    if (MirelHeader *w = w_write_header(s)) {
        std::free(w->text);
        std::free(w);
    }
    free_signal(s);
    return 0;
}
