// Feeds arbitrary bytes to the NIST_1A header reader, by stream and by path;
// an accepted header must also survive the writer and read back to the same
// fields.
#include "sphere/sphere.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The header size of the same bytes as a named file.
void by_path(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("sphere_header", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    (void)sp_file_header_size(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return 0;
    int header_size = 0;
    const char *err = nullptr;
    spx_read_header(f, &header_size, 0, &err);
    std::rewind(f);
    by_path(data, size);
    SP_HEADER *h = sp_open_header(f, 1, &err);
    std::fclose(f);
    if (!h)
        return 0;

    // A header the reader accepted must be writable and read back the same.
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (!out)
        std::abort();
    int total = 0, end = 0;
    const char placeholder[17] = "NIST_1A\n   0000\n";
    if (spx_write_header(h, placeholder, out, 1, &total, &end) != 0)
        std::abort();
    std::fclose(out);
    if (total <= 9999999) {
        char label[32];
        std::snprintf(label, sizeof label, "NIST_1A\n%7d\n", total);
        std::memcpy(text, label, 16);
        FILE *in = fmemopen(text, len, "rb");
        SP_HEADER *back = in ? sp_open_header(in, 1, &err) : nullptr;
        if (!back || back->field_count != h->field_count)
            std::abort();
        for (int i = 0; i < h->field_count; i++) {
            const SP_FIELD *a = h->field_vector[i], *b = back->field_vector[i];
            if (a->type != b->type || a->value_len != b->value_len ||
                std::strcmp(a->name, b->name) != 0 ||
                std::memcmp(a->value_text, b->value_text, a->value_len) != 0)
                std::abort();
        }
        sp_close_header(back);
        std::fclose(in);
    }
    std::free(text);
    sp_close_header(h);
    return 0;
}
