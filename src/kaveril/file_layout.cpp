// File layout: the 48-byte preamble, the header (preamble and field list),
// and the dispatch of field-list, record and samples operations to the
// encoding that the architecture code names.
#include "kaveril/internal.h"

#include <cstdlib>
#include <cstring>

#include "base/checked.h"

using namespace kaveril;
using namespace kaveril::detail;

namespace {

// The two constants are tied together: the preamble is six lines of kLine bytes, and 6 * 8 = 48.
// WritePreamble checks each line it prints against kLine and stores kPreambleSize in the file, so
// a change to one needs a change to the other.
constexpr int kLine = 8;
constexpr int32_t kPreambleSize = 48;

// A line of exactly seven characters and a newline, with no NUL and no
// earlier newline.
bool line_shape(const char *raw)
{
    for (int i = 0; i < kLine - 1; i++)
        if (raw[i] == '\0' || raw[i] == '\n')
            return false;
    return raw[kLine - 1] == '\n';
}

// One line as text: right-justified, leading blanks dropped.
bool line_text(const char *raw, char text[kLine])
{
    if (!line_shape(raw))
        return false;
    int blanks = 0;
    // The scan stops after seven characters, before the newline, so an all-blank line gives n = 0
    // and an empty text. For "   OBX1\n" blanks is 3 and n is 4, which leaves "OBX1".
    while (blanks < kLine - 1 && raw[blanks] == ' ')
        blanks++;
    // Text must end right against the newline, so "OBX1   \n" is refused. The first condition
    // exempts the all-blank line, whose last character is a blank too.
    if (blanks < kLine - 1 && raw[kLine - 2] == ' ')
        return false;
    const int n = kLine - 1 - blanks;
    std::memcpy(text, raw + blanks, size_t(n));
    text[n] = '\0';
    return true;
}

// One line as a decimal number that ends exactly at the newline.
bool line_number(const char *raw, int32_t *value)
{
    if (!line_shape(raw))
        return false;
    char text[kLine];
    // The newline is replaced by a NUL, because strtol needs a terminated string and raw has none.
    std::memcpy(text, raw, kLine - 1);
    text[kLine - 1] = '\0';
    char *end;
    // strtol skips leading blanks and takes a sign, so "     48" gives 48 and "     -1", the
    // record size WriteHeader stores for ASCII, gives -1. A blank line leaves end at text, and "48
    // " leaves end at a blank; the test below refuses both.
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    *value = int32_t(v);  // seven characters always fit
    return true;
}

// The line reading of stdio: up to eight characters, ending after a newline.
bool get_raw_line(FILE *file, char raw[kLine])
{
    std::memset(raw, 0, kLine);
    for (int i = 0; i < kLine; i++) {
        int c = std::getc(file);
        if (c == EOF)
            return false;
        raw[i] = char(c);
        // A newline is accepted only as the eighth character; an earlier one ends the read as a
        // failure, before bytes of the next line are consumed. Eight characters without a newline
        // still return true here, and line_shape refuses them afterwards.
        if (c == '\n')
            return i == kLine - 1;
    }
    return true;
}

// The preamble lines from one source of eight-byte lines.
template <typename NextLine>
int parse_preamble(NextLine next, char **version, char **architecture, int32_t *preamble_size,
                   int32_t *header_size, int32_t *record_size)
{
    char raw[kLine], text[kLine];
    // The signature is tested before anything is stored, so input of another format leaves every
    // output untouched.
    if (!next(raw) || !line_text(raw, text) || std::strcmp(text, "Kaveril") != 0)
        return 0;
    char **strings[] = {version, architecture};
    for (char **out : strings) {
        if (!next(raw) || !line_text(raw, text))
            return 0;
        // A null output only skips the store. Its line is still read and checked, which keeps the
        // later lines in step.
        if (out) {
            // Each copy belongs to the caller as soon as it is stored, even when a later line
            // fails and the result is 0. Callers should therefore start from null pointers and
            // free them on failure too, as ReadHeader does with the architecture.
            char *copy = StrDup(text);
            if (!copy)
                return 0;
            *out = copy;
        }
    }
    int32_t *numbers[] = {preamble_size, header_size, record_size};
    for (int32_t *out : numbers) {
        int32_t v;
        if (!next(raw) || !line_number(raw, &v))
            return 0;
        // Numbers are stored one by one, so a bad third number leaves the first two already set.
        // Use them only when the result is 1.
        if (out)
            *out = v;
    }
    return 1;
}

bool is_obx(int arch) { return arch == OBX1 || arch == OBX2; }

bool single_required(FieldList fields)
{
    // fields[1] is read only once fields[0] is known to be non-null, since the terminator may be
    // the last entry of the array.
    return fields && fields[0] && !fields[1] && fields[0]->occurrence == REQUIRED;
}

FILE *open_path(const char *path, const char *mode, FILE *standard)
{
    return std::strcmp(path, "-") == 0 ? standard : std::fopen(path, mode);
}

} // namespace

int ParsePreamble(const char *bytes, size_t size, char **version, char **architecture,
                  int32_t *preamble_size, int32_t *header_size, int32_t *record_size)
{
    if (!bytes)
        return 0;
    size_t pos = 0;
    auto next = [&](char raw[kLine]) {
        // The subtraction cannot wrap, because pos advances by eight only when eight bytes remain.
        // With 47 bytes the sixth line fails; with 50 the last two bytes are ignored.
        if (size - pos < size_t(kLine))
            return false;
        std::memcpy(raw, bytes + pos, kLine);
        pos += kLine;
        return true;
    };
    return parse_preamble(next, version, architecture, preamble_size, header_size, record_size);
}

int ArchitectureCode(const char *architecture)
{
    if (!architecture)
        return 0;
    // The match is exact and case-sensitive. Padding is no concern for text from the preamble,
    // because line_text has already dropped the leading blanks.
    if (std::strcmp(architecture, KaverilArch) == 0)
        return NATIVE;
    if (std::strcmp(architecture, "OBX1") == 0)
        return OBX1;
    if (std::strcmp(architecture, "OBX2") == 0)
        return OBX2;
    if (std::strcmp(architecture, "ASCII") == 0)
        return ASCII;
    return 0;
}

int ReadPreamble(char **version, char **architecture, int32_t *preamble_size,
                 int32_t *header_size, int32_t *record_size, FILE *file)
{
    if (!file)
        return 0;
    // On success exactly 48 bytes have been consumed, so the stream stands at the first byte of
    // the field list. ReadHeader relies on this and does no seek, which lets it work on a pipe.
    auto next = [file](char raw[kLine]) { return get_raw_line(file, raw); };
    return parse_preamble(next, version, architecture, preamble_size, header_size, record_size);
}

int ReadFieldList(FieldList *listp, int arch, FILE *file)
{
    switch (arch) {
    case OBX1: case OBX2: return ReadObxFieldList(listp, file, arch);
    case NATIVE: return ReadNativeFieldList(listp, file);
    case ASCII: return ReadAsciiFieldList(listp, file);
    default: return 0;
    }
}

FieldList ReadHeader(char **version, int *arch, int32_t *preamble_size, int32_t *header_size,
                     int32_t *record_size, FILE *file)
{
    // This starts as null because ReadPreamble can fail before it reaches the architecture line,
    // and the free on that path must still be valid.
    char *architecture = nullptr;
    if (!ReadPreamble(version, &architecture, preamble_size, header_size, record_size, file)) {
        std::free(architecture);
        return nullptr;
    }
    const int code = ArchitectureCode(architecture);
    std::free(architecture);
    // The code is stored before the field list is read, so the caller sees it even when that read
    // fails. It is 0 when the architecture line names no known encoding.
    if (arch)
        *arch = code;
    FieldList list = nullptr;
    if (!code || !ReadFieldList(&list, code, file)) {
        FreeFieldList(list);  // what a reader kept before failing
        return nullptr;
    }
    return list;
}

FieldList OpenIn(const char *path, char **version, int *arch, int32_t *preamble_size,
                 int32_t *header_size, int32_t *record_size, FILE **file)
{
    if (!path)
        return nullptr;
    FILE *f = open_path(path, "rb", stdin);
    if (!f)
        return nullptr;
    // The stream is handed over before the header is read, so the caller can close it when the
    // result is null. If the open itself fails, *file is not written, so set it to null beforehand
    // to tell the two cases apart.
    if (file)
        *file = f;
    return ReadHeader(version, arch, preamble_size, header_size, record_size, f);
}

int WritePreamble(const char *architecture, int32_t field_list_size, int32_t record_size,
                  FILE *file)
{
    if (!architecture || !file)
        return 0;
    // The sum is made in 64 bits because a field list near INT32_MAX plus 48 would overflow
    // int32_t. A field list of 152 bytes gives 200.
    int64_t header_size = int64_t(kPreambleSize) + field_list_size;
    // The width in %7 is only a minimum, so a longer value widens the line and fprintf returns
    // more than eight. A header size of 10000000 returns 9 and is refused, which makes 9999999 the
    // largest that fits. Lines printed before the failure stay in the stream.
    if (std::fprintf(file, "%7s\n", "Kaveril") != kLine || std::fprintf(file, "%7s\n", "0.0B") != kLine ||
        std::fprintf(file, "%7s\n", architecture) != kLine ||
        std::fprintf(file, "%7ld\n", long(kPreambleSize)) != kLine ||
        std::fprintf(file, "%7lld\n", static_cast<long long>(header_size)) != kLine ||
        std::fprintf(file, "%7ld\n", long(record_size)) != kLine)
        return 0;
    return 1;
}

int WriteFieldList(FieldList list, int arch, FILE *file, Annot *annot)
{
    switch (arch) {
    case OBX1: case OBX2: return WriteObxFieldList(list, file, arch);
    case NATIVE: return WriteNativeFieldList(list, file);
    case ASCII: return WriteAsciiFieldList(list, file, annot);
    default: return 0;
    }
}

int WriteHeader(FieldList list, int arch, FILE *file, Annot *annot)
{
    const char *architecture;
    int32_t record_size;
    switch (arch) {
    case OBX1: architecture = "OBX1"; break;
    case OBX2: architecture = "OBX2"; break;
    case NATIVE: architecture = KaverilArch; break;
    case ASCII: architecture = "ASCII"; break;
    default:
        report(1, "WriteHeader: unrecognized architecture code.");
        return 0;
    }
    if (!file)
        return 0;
    // The field list is measured in memory, so the header goes out in one
    // pass even to a stream that cannot seek.
    char *buf = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&buf, &size);
    if (!mem)
        return 0;
    const int wrote = WriteFieldList(list, arch, mem, annot);
    // The memory stream must be closed before buf and size are used, since they are only sure to
    // be current after a flush or close.
    const bool closed = std::fclose(mem) == 0;
    // Nothing has reached file yet, so a field list that fails to encode leaves the output without
    // a partial header.
    if (!wrote || !closed || size > size_t(INT32_MAX)) {
        std::free(buf);
        return 0;
    }
    // ASCII has no fixed record size and stores -1, the same answer RecordSize gives.
    record_size = is_obx(arch) ? ObxRecordSize(list, arch)
                : arch == NATIVE ? NativeRecordSize(list) : -1;
    int ok = WritePreamble(architecture, int32_t(size), record_size, file);
    if (ok && size > 0 && std::fwrite(buf, 1, size, file) != size)
        ok = 0;
    std::free(buf);
    // The flush brings out errors that stdio buffering would otherwise hide until a later write or
    // the close.
    if (ok && std::fflush(file) != 0)
        ok = 0;
    return ok;
}

int OpenOut(const char *path, FieldList list, int arch, FILE **file, Annot *annot)
{
    if (!path) {
        report(1, "OpenOut: NULL file name.");
        return 0;
    }
    FILE *f = open_path(path, "wb", stdout);
    if (!f) {
        report(1, "OpenOut: couldn't open file.");
        return 0;
    }
    // As in OpenIn, the stream is stored first, so it stays open and in the caller's hands when
    // WriteHeader fails. By then opening in "wb" mode has already emptied an existing file.
    if (file)
        *file = f;
    return WriteHeader(list, arch, f, annot);
}

int32_t ExternTypeSize(int type, int arch)
{
    if (is_obx(arch))
        return ObxTypeSize(type, arch);
    if (arch == NATIVE)
        return NativeTypeSize(type);
    // ASCII and unknown codes both give -1, so this result alone does not show that a code is
    // invalid.
    return -1;
}

int32_t RecordSize(FieldList list, int arch)
{
    if (is_obx(arch))
        return ObxRecordSize(list, arch);
    if (arch == NATIVE)
        return NativeRecordSize(list);
    return -1;
}

int ReadRecord(FieldList fields, int arch, FILE *file)
{
    if (!file)
        return 0;
    switch (arch) {
    case OBX1: case OBX2: return ReadObxRecord(fields, file, arch) ? 1 : 0;
    case NATIVE: return ReadNativeRecord(fields, file) ? 1 : 0;
    case ASCII: return ReadAsciiRecord(fields, file) ? 1 : 0;
    default: return 0;
    }
}

int WriteRecord(FieldList fields, int arch, FILE *file, Annot *annot)
{
    if (!file)
        return 0;
    switch (arch) {
    case OBX1: case OBX2: return WriteObxRecord(fields, file, arch) ? 1 : 0;
    case NATIVE: return WriteNativeRecord(fields, file) ? 1 : 0;
    case ASCII: return WriteAsciiRecord(fields, file, annot) ? 1 : 0;
    default: return 0;
    }
}

int32_t ReadSamples(void *buffer, int32_t nrec, FieldList fields, int arch, FILE *file)
{
    // The buffer holds the values of one field back to back, with no room for presence flags or
    // other fields, so only a list of a single REQUIRED field is accepted. A 0 can mean refused
    // arguments as well as no records read.
    if (!buffer || nrec <= 0 || !single_required(fields) || !file)
        return 0;
    switch (arch) {
    case OBX1: case OBX2: return ReadObxSamples(buffer, nrec, fields, file, arch);
    case NATIVE: return ReadNativeSamples(buffer, nrec, fields, file);
    case ASCII: return ReadAsciiSamples(buffer, nrec, fields, file);
    default: return 0;
    }
}

int32_t WriteSamples(const void *buffer, int32_t nrec, FieldList fields, int arch, FILE *file,
                     Annot *annot)
{
    if (!buffer || nrec <= 0 || !single_required(fields) || !file)
        return 0;
    switch (arch) {
    case OBX1: case OBX2: return WriteObxSamples(buffer, nrec, fields, file, arch);
    case NATIVE: return WriteNativeSamples(buffer, nrec, fields, file);
    case ASCII: return WriteAsciiSamples(buffer, nrec, fields, file, annot);
    default: return 0;
    }
}

void *AllocSamples(int32_t nrec, FieldList fields)
{
    if (nrec <= 0 || !single_required(fields))
        return nullptr;
    const FieldSpec *s = fields[0];
    // A NO_TYPE field has no elements, whatever its dimensions say. For other types checked_count
    // returns -1 for a negative dimension or a product beyond 32 bits, and the test below must
    // catch that before the cast to size_t turns it into a huge count.
    const int64_t len = s->type == NO_TYPE ? 0 : checked_count(s->rank, s->dim);
    if (len < 0)
        return nullptr;
    size_t per_record;
    // For dimension 3 and an element size of 2, per_record is 6, and 100 records need 600 bytes.
    // The record count is passed on as a separate factor, so the full product is never formed
    // unchecked here.
    if (!zq::checked_mul(size_t(len), size_t(InternTypeSize(s->type)), &per_record))
        return nullptr;
    return zq::checked_malloc(size_t(nrec), per_record);
}
