// File-kind classification: which header an open signal file carries (ZUNA
// family through the header library, SIG, Nirvonics, Sppack), the record
// that holds it, and the set-up of a Signal from that record.
#include "signal/file_kind.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridges/sphere_bridge.h"
#include "signal/internal.h"
#include "signal/sig_header.h"
#include "signal/zuna_signal.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/header_io.h"
#include "zuna/host.h"
#include "zuna/types.h"

namespace sig::detail {

void trace1(const char *format, ...)
{
    if (debug_level < 1)
        return;
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

size_t read_full(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

} // namespace sig::detail

using sig::detail::read_full;

namespace {

constexpr int kSppackSize = 512;

bool write_full(int fd, const void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, static_cast<const char *>(buf) + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

int32_t be32(const unsigned char *b)
{
    return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
}

int16_t be16(const unsigned char *b) { return static_cast<int16_t>(b[0] << 8 | b[1]); }

// A Nirvonics 32-bit value: two 16-bit words, the low-order word first, each
// big-endian (variant B) or little-endian (variant L).
int32_t nirvonics32(const unsigned char *b, bool little)
{
    uint32_t v = little ? uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24
                        : (uint32_t{b[2]} << 8 | b[3]) << 16 | (uint32_t{b[0]} << 8 | b[1]);
    return static_cast<int32_t>(v);
}

// Runs close_it, which closes fd as a side effect, and gives fd back its
// open file afterwards: the caller's descriptor survives a stream made over
// it. Single-threaded, so the number cannot be taken in between.
template <typename Close>
void close_keeping_fd(int fd, Close close_it)
{
    int flags = fcntl(fd, F_GETFD);
    int saved = dup(fd);
    if (saved < 0)
        return;   // out of descriptors: leave the stream open rather than lose fd
    close_it();
    dup2(saved, fd);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags);
    ::close(saved);
}

void release_stream(FILE *fp, int fd)
{
    close_keeping_fd(fd, [fp] { std::fclose(fp); });
}

// An unbuffered stream over a pipe that keeps every byte it delivers, so the
// header reader consumes exactly the header and nothing read is lost.
struct PipeTap {
    int fd;
    std::string seen;
};

ssize_t tap_read(void *cookie, char *buf, size_t size)
{
    PipeTap *t = static_cast<PipeTap *>(cookie);
    for (;;) {
        ssize_t r = ::read(t->fd, buf, size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0) {
            try {
                t->seen.append(buf, static_cast<size_t>(r));
            } catch (...) {
                errno = ENOMEM;
                return -1;
            }
        }
        return r;
    }
}

int tap_seek(void *cookie, off64_t *pos, int whence)
{
    // Only the position can be asked; a pipe moves nowhere else.
    if (whence == SEEK_CUR && *pos == 0) {
        *pos = static_cast<off64_t>(static_cast<PipeTap *>(cookie)->seen.size());
        return 0;
    }
    errno = ESPIPE;
    return -1;
}

int tap_close(void *) { return 0; }

// Makes fd deliver `bytes` again before the rest of its pipe: a detached
// copier process feeds both into a new pipe that takes fd's place.
bool unread_pipe(int fd, const std::string &bytes)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (child == 0) {
        // The grandchild copies; the child exits at once so it needs no reaping.
        if (fork() != 0)
            _exit(0);
        signal(SIGPIPE, SIG_IGN);
        ::close(p[0]);
        // Nothing else may stay open here: a stray pipe end would keep some
        // reader from ever seeing its end of data.
        int keep[3] = {2, fd, p[1]};
        std::sort(keep, keep + 3);
        unsigned lo = 0;
        for (int k : keep) {
            if (static_cast<unsigned>(k) > lo)
                close_range(lo, static_cast<unsigned>(k) - 1, 0);
            if (static_cast<unsigned>(k) + 1 > lo)
                lo = static_cast<unsigned>(k) + 1;
        }
        close_range(lo, ~0u, 0);
        if (!write_full(p[1], bytes.data(), bytes.size()))
            _exit(0);
        char buf[8192];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || !write_full(p[1], buf, static_cast<size_t>(r)))
                break;
        }
        _exit(0);
    }
    ::close(p[1]);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int flags = fcntl(fd, F_GETFD);
    dup2(p[0], fd);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags);
    ::close(p[0]);
    return true;
}

// Reads a ZUNA-family header through a recording stream over a pipe; on
// success a plain stream over fd stands at the first data byte.
header *read_piped_header(int fd, FILE **stream, int64_t *consumed)
{
    PipeTap tap{fd, {}};
    cookie_io_functions_t io{tap_read, nullptr, tap_seek, tap_close};
    FILE *tp = fopencookie(&tap, "r", io);
    if (!tp) {
        std::printf("get_header: Can't make stream for file descriptor.\n");
        return nullptr;
    }
    setvbuf(tp, nullptr, _IONBF, 0);
    header *h = read_header(tp);
    std::fclose(tp);
    if (!h) {
        sig::detail::trace1("get_header: couldn't read ZUNA header; maybe it's another kind.\n");
        if (!tap.seen.empty() && !unread_pipe(fd, tap.seen))
            std::printf("get_header: %zu bytes read from the pipe could not be kept.\n",
                        tap.seen.size());
        return nullptr;
    }
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        std::printf("get_header: Can't make stream for file descriptor.\n");
        free_header(h);
        return nullptr;
    }
    *stream = fp;
    *consumed = static_cast<int64_t>(tap.seen.size());
    return h;
}

header *read_seekable_header(int fd, FILE **stream, int64_t *consumed)
{
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        std::printf("get_header: Can't make stream for file descriptor.\n");
        return nullptr;
    }
    header *h = read_header(fp);
    if (!h) {
        sig::detail::trace1("get_header: couldn't read ZUNA header; maybe it's another kind.\n");
        release_stream(fp, fd);
        return nullptr;
    }
    *stream = fp;
    *consumed = ftello(fp);
    return h;
}

// Gives up a header read over fd, and its stream, leaving fd open.
void drop_zuna(header *h, FILE *fp, int fd)
{
    // A SPHERE handle owns the stream it was opened on.
    if (SP_FILE *sp = get_sphere_hdr(h)) {
        close_keeping_fd(fd, [sp] { sp_close(sp); });
        zuna::release_object(sp);
    } else {
        release_stream(fp, fd);
    }
    free_header(h);
}

MirelHeader *zuna_family(int fd, bool piped)
{
    FILE *fp = nullptr;
    int64_t consumed = 0;
    header *h = piped ? read_piped_header(fd, &fp, &consumed) : read_seekable_header(fd, &fp, &consumed);
    if (!h)
        return nullptr;
    int type = h->common.type;
    if (type == FT_FEA && h->hd.fea) {
        int sub = h->hd.fea->fea_type;
        sig::detail::trace1("get_header: this is an ZUNA file, type FT_FEA, subtype %s.\n",
              idx_ok(sub, fea_file_type) ? fea_file_type[sub] : "unknown");
    } else {
        sig::detail::trace1("get_header: this is an ZUNA file, type %s.\n",
              idx_ok(type, file_type) ? file_type[type] : "unknown");
    }
    MirelHeader *m = consumed <= INT32_MAX ? w_new_header(0) : nullptr;
    if (!m) {
        std::printf("get_header: Can't create Mirel header structure.\n");
        drop_zuna(h, fp, fd);
        return nullptr;
    }
    m->magic = ZUNA_MAGIC;
    m->zuna_nbytes = static_cast<int>(consumed);
    sig::detail::trace1("get_header: h->zuna_nbytes = %d.\n", m->zuna_nbytes);
    m->e_scrsd = 0;
    m->e_short = 0;
    m->stream = fp;
    m->zuna_hdr = h;
    m->owns_zuna_hdr = 1;
    return m;
}

off_t file_length(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

MirelHeader *sig_header(int fd)
{
    char field[8];
    if (read_full(fd, field, 8) != 8 || field[7] != '\n') {
        std::printf("Can't read header count in get_header()\n");
        return nullptr;
    }
    char digits[8];
    std::memcpy(digits, field, 7);
    digits[7] = '\0';
    int n = 0;
    std::sscanf(digits, "%d", &n);
    if (n < 0) {
        std::printf("Can't read header count in get_header()\n");
        return nullptr;
    }
    if (n == 0) {
        std::printf("Zero header size in get_header()\n");
        return nullptr;
    }
    // A length beyond the file is refused before any room is made for it.
    MirelHeader *m = n <= file_length(fd) - 12 ? w_new_header(n) : nullptr;
    if (!m || read_full(fd, m->text, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
        std::printf("Can't allocate header and read file in get_header()\n");
        if (m) {
            std::free(m->text);
            std::free(m);
        }
        return nullptr;
    }
    m->text[n] = '\0';
    return m;
}

MirelHeader *nirvonics_header(int fd, int magic)
{
    const bool little = magic == NIRVONICS_MAGIC_L;
    // The text is `total` bytes from offset 4, and must lie inside the file.
    const int64_t limit = static_cast<int64_t>(file_length(fd)) - 4;
    int64_t total = 4;
    unsigned char head[8];
    while (total <= limit && read_full(fd, head, 8) == 8) {
        int32_t length = nirvonics32(head, little);
        int32_t type = nirvonics32(head + 4, little);
        if (length < 8)
            length = 8;
        total += length;
        if (type == 0 || total > limit)
            break;
        if (lseek(fd, length - 8, SEEK_CUR) < 0)
            break;
    }
    if (total > limit || total > INT32_MAX) {
        std::printf("Trouble reading Nirvonics header");
        return nullptr;
    }
    lseek(fd, 4, SEEK_SET);
    MirelHeader *m = w_new_header(static_cast<int>(total));
    if (!m) {
        std::printf("Can't allocate header and read file in get_header()\n");
        return nullptr;
    }
    if (read_full(fd, m->text, static_cast<size_t>(total)) != static_cast<size_t>(total)) {
        std::printf("Trouble reading Nirvonics header");
        std::free(m->text);
        std::free(m);
        return nullptr;
    }
    if (little)
        byte_swap(m->text, m->nbytes);
    m->magic = magic;
    return m;
}

MirelHeader *sppack_header(int fd)
{
    lseek(fd, 0, SEEK_SET);
    // One spare byte keeps the raw header NUL-terminated like every text.
    char *raw = static_cast<char *>(std::calloc(kSppackSize + 1, 1));
    if (!raw) {
        std::printf("Can't allocate Sppack in get_header()\n");
        return nullptr;
    }
    if (read_full(fd, raw, kSppackSize) != kSppackSize ||
        be16(reinterpret_cast<unsigned char *>(raw) + 252) != SPPACK_MAGIC) {
        std::free(raw);
        return nullptr;
    }
    MirelHeader *m = w_new_header(0);
    if (!m) {
        std::printf("Can't allocate header and read file in get_header()\n");
        std::free(raw);
        return nullptr;
    }
    m->text = raw;
    m->magic = SPPACK_MAGIC;
    return m;
}

// Replaces the header's text by a keyword text built from the Signal alone.
// Only the text and its length are taken: like a text read from a file, it
// keeps its trailing blanks when lines are appended later.
bool install_keyword_text(Signal *s, MirelHeader *h)
{
    std::free(h->text);
    h->text = nullptr;
    h->nbytes = 0;
    h->npad = 0;
    MirelHeader *k = w_write_header(s);
    if (!k)
        return false;
    h->text = k->text;
    h->nbytes = k->nbytes;
    std::free(k);
    return true;
}

void read_keywords(Signal *s, MirelHeader *h)
{
    setup_access(s);
    if (h->text)
        get_header_args(h->text, head_a0, h->nbytes);
}

int read_nirvonics(Signal *s, MirelHeader *h)
{
    // The text reads as variant B: get_header swapped a variant-L text.
    const unsigned char *t = reinterpret_cast<const unsigned char *>(h->text);
    const int64_t n = t ? h->nbytes : 0;
    for (int64_t pos = 0; pos + 8 <= n;) {
        int32_t length = nirvonics32(t + pos, false);
        int32_t type = nirvonics32(t + pos + 4, false);
        if (length < 8)
            length = 8;
        if (type == 0)
            break;
        if (type == 2 && length >= 16 && pos + 16 <= n) {
            int32_t rate = nirvonics32(t + pos + 8, false);
            // A rate of 0 or below would make every time meaningless.
            if (rate > 0)
                s->freq = rate;
            s->type = be16(t + pos + 14) != 0 ? 4 : 3;
        }
        pos += length;
    }
    s->bytes_skip = h->nbytes + 4;
    return 1;
}

int read_sppack(Signal *s, MirelHeader *h)
{
    s->bytes_skip = kSppackSize;
    if (h->nbytes > 0) {
        // Looked at before: the raw bytes are gone, their keyword text is here.
        read_keywords(s, h);
        return 1;
    }
    if (!h->text) {
        std::printf("Problems with spp header in w_read_header\n");
        return 0;
    }
    int64_t length;
    if (s->file >= 0) {
        off_t end = lseek(s->file, 0, SEEK_END);
        lseek(s->file, kSppackSize, SEEK_SET);
        length = static_cast<int64_t>(end) - kSppackSize;
    } else {
        int fd = s->name ? ::open(s->name, O_RDONLY) : -1;
        if (fd < 0)
            return 0;
        length = static_cast<int64_t>(lseek(fd, 0, SEEK_END)) - kSppackSize;
        ::close(fd);
    }
    if (length < 0)
        return 0;
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(h->text);
    int width;
    switch (std::abs(int{be16(raw + 254)}) / 1000) {
    case 1: s->type = 4; width = 2; break;
    case 2: s->type = 5; width = 4; break;
    case 3: s->type = 7; width = 4; break;
    case 4: s->type = 8; width = 8; break;
    default: std::printf("not able to handle this data type\n"); return 0;
    }
    int64_t frames = length / width;
    s->file_size = frames > INT32_MAX ? INT32_MAX : static_cast<int>(frames);
    uint32_t bits = static_cast<uint32_t>(be32(raw + 244));
    float rate;
    std::memcpy(&rate, &bits, sizeof rate);
    s->freq = rate;
    s->band = s->freq / 2;
    if (s->freq > 0)
        s->end_time = s->start_time + s->file_size / s->freq;
    if (!install_keyword_text(s, h)) {
        std::printf("Problems with spp header in w_read_header\n");
        return 0;
    }
    return 1;
}

} // namespace

MirelHeader *get_header(int fd)
{
    sig::detail::trace1("get_header: function entered; file descriptor %d.\n", fd);
    if (fd < 0) {
        std::printf("Bad file descriptor in get_header()\n");
        return nullptr;
    }
    bool piped = its_a_pipe(fd);
    if (piped || is_an_zuna_header(fd))
        return zuna_family(fd, piped);
    unsigned char magic[4];
    if (lseek(fd, 0, SEEK_SET) != 0 || read_full(fd, magic, 4) != 4) {
        std::printf("Can't read the file\n");
        return nullptr;
    }
    int word = be32(magic);
    sig::detail::trace1("get_header: magic = %d.\n", word);
    if (std::memcmp(magic, "SIG\n", 4) == 0)
        return sig_header(fd);
    if (word == NIRVONICS_MAGIC_B || word == NIRVONICS_MAGIC_L)
        return nirvonics_header(fd, word);
    return sppack_header(fd);
}

int w_read_header(Signal *s, MirelHeader *h)
{
    if (!s || !h)
        return 0;
    sig::detail::trace1("w_read_header: head->magic = 0x%x.\n", static_cast<unsigned>(h->magic));
    if (h->magic == signal_magic()) {
        sig::detail::trace1("w_read_header: calling setup_access & get_header_args.\n");
        read_keywords(s, h);
        s->bytes_skip = h->nbytes + 12;
        sig::detail::trace1("w_read_header: sig->bytes_skip = %d.\n", s->bytes_skip);
        return 1;
    }
    switch (h->magic) {
    case ZUNA_MAGIC:
        sig::detail::trace1("w_read_header: calling read_zuna_hdr.\n");
        if (!read_zuna_hdr(s, h->zuna_hdr)) {
            std::printf("w_read_header: call to read_zuna_hdr failed.\n");
            return 0;
        }
        s->bytes_skip = h->zuna_nbytes;
        if (!install_keyword_text(s, h))
            return 0;
        sig::detail::trace1("w_read_header: sig->bytes_skip = %d.\n", s->bytes_skip);
        return 1;
    case NIRVONICS_MAGIC_B:
    case NIRVONICS_MAGIC_L:
        return read_nirvonics(s, h);
    case SPPACK_MAGIC:
        return read_sppack(s, h);
    default:
        std::printf("Header type %d is not yet recognized.\n", h->magic);
        std::printf("Please add processing for this type to w_read_header()");
        std::printf(" in header\n");
        return 0;
    }
}

int its_a_pipe(int fd)
{
    return fd >= 0 && lseek(fd, 0, SEEK_CUR) < 0 ? 1 : 0;
}

char *byte_swap(char *buf, int n)
{
    if (!buf)
        return buf;
    for (int i = 0; i + 1 < n; i += 2) {
        char c = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = c;
    }
    return buf;
}

int is_feasd_sphere(Signal *s)
{
    if (!s || !s->header || !s->header->zuna_hdr)
        return 0;
    header *h = s->header->zuna_hdr;
    return h->common.type == FT_FEA && h->hd.fea && h->hd.fea->fea_type == FEA_SD &&
           get_genhd_val_l("sphere_hd_ptr", h, 0) != 0;
}

int close_feasd_sphere(Signal *s)
{
    if (s && s->header && s->header->zuna_hdr) {
        if (SP_FILE *sp = get_sphere_hdr(s->header->zuna_hdr)) {
            sp_close(sp);
            // The id must never reach the closed handle again.
            zuna::release_object(sp);
        }
    }
    return 1;
}

int is_sphere_tempfile(Signal *s)
{
    if (!is_feasd_sphere(s))
        return 0;
    return sphere_temp(get_sphere_hdr(s->header->zuna_hdr));
}
