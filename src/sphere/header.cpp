// The in-memory SPHERE header: an ordered list of named, typed fields with
// numbers kept as their decimal text.
#include "sphere/header_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Creates, searches, edits, copies and closes headers. A number given to the API is turned into
// decimal text when its field is made, and sp_get_data turns that text back into an int32 or a
// double. Opening a header parses it into the shared farray first and then moves the fields into a
// new header, so two opens must not overlap. A header owns its vector and the fields in it. Edits
// build the new field or vector before they release the old one, so a failed edit leaves the
// header as it was.
const char *std_fields[] = {"database_id",    "database_version", "utterance_id",
                            "channel_count",  "sample_count",     "sample_rate",
                            "sample_min",     "sample_max",       "sample_n_bytes",
                            "sample_byte_format", "sample_sig_bits", nullptr};

namespace sphere {

// Skips leading white space, takes one sign and then digits up to the first other byte, so " 42\n"
// gives 42. Text without digits gives 0 and true.
bool text_to_int32(const char *text, size_t n, int32_t *out)
{
    size_t i = 0;
    while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t v = 0;
    bool ok = true;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (text[i] - '0');
        // The cap is 2147483648, one above INT32_MAX, so that "-2147483648" still passes as the
        // lowest int32. Holding v there also keeps the next multiplication by ten far from the
        // 64-bit limit.
        if (v > int64_t{INT32_MAX} + 1) {
            ok = false;
            v = int64_t{INT32_MAX} + 1;
        }
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX) {
        ok = false;
        v = INT32_MAX;
    }
    *out = static_cast<int32_t>(v);
    return ok;
}

// An empty name fails the first letter test on its NUL. end_head is refused because the reader
// would take it for the end of the header, while end_header is fine.
bool valid_field_name(const char *name)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!name || !letter(name[0]) || std::strcmp(name, "end_head") == 0)
        return false;
    for (const char *p = name + 1; *p; p++)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '_')
            return false;
    return true;
}

} // namespace sphere

namespace {

// Returns the first match. The reader accepts repeated names, which is why sp_change_field and
// sp_delete_field ask count_fields before they trust this index.
int find_field(const SP_HEADER *h, const char *name)
{
    for (int i = 0; i < h->field_count; i++)
        if (std::strcmp(h->field_vector[i]->name, name) == 0)
            return i;
    return -1;
}

int count_fields(const SP_HEADER *h, const char *name)
{
    int n = 0;
    for (int i = 0; i < h->field_count; i++)
        if (std::strcmp(h->field_vector[i]->name, name) == 0)
            n++;
    return n;
}

// The size sp_get_data delivers, not the length of the stored text: the integer "16000" has five
// characters but size 4.
int field_size(const SP_FIELD *f)
{
    switch (f->type) {
    case T_INTEGER: return 4;
    case T_REAL: return 8;
    case T_STRING: return f->value_len;
    default: return -1;
    }
}

bool known_type(int type) { return type == T_INTEGER || type == T_REAL || type == T_STRING; }

// A field from an API value; strings are NUL-terminated text here.
SP_FIELD *field_from_value(int type, const char *name, const void *value)
{
    if (type == T_STRING) {
        size_t len = std::strlen(static_cast<const char *>(value));
        // An empty string is refused because the reader rejects a string length of 0. The upper
        // bound keeps the cast to int from changing the length.
        if (len == 0 || len > INT32_MAX)
            return nullptr;
        return spx_allocate_field(type, name, value, static_cast<int>(len));
    }
    return spx_allocate_field(type, name, value, 1);
}

} // namespace

// Keeps the vector pointer itself, without a copy. When this returns null the vector still belongs
// to the caller.
SP_HEADER *spx_allocate_header(int count, SP_FIELD **vector)
{
    SP_HEADER *h = static_cast<SP_HEADER *>(mtrf_malloc(sizeof(SP_HEADER)));
    if (!h)
        return nullptr;
    h->field_count = count;
    h->field_vector = vector;
    return h;
}

int spx_deallocate_header(SP_HEADER *header)
{
    if (!header)
        return -1;
    mtrf_free(header);
    return 0;
}

// Reads an int32 for T_INTEGER, a double for T_REAL and n bytes for T_STRING; n is ignored for
// numbers. Reals keep six decimals, so 0.1234567 is stored as "0.123457".
SP_FIELD *spx_allocate_field(int type, const char *name, const void *value, int n)
{
    if (!name || !value)
        return nullptr;
    char text[64];
    switch (type) {
    case T_INTEGER: {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        int len = std::snprintf(text, sizeof text, "%d", v);
        return spx_allocate_field_str(type, name, text, len);
    }
    case T_REAL: {
        double d;
        std::memcpy(&d, value, sizeof d);
        // The first call only measures, because a large double does not fit the 64-byte buffer.
        int len = std::snprintf(nullptr, 0, "%f", d); // up to ~320 digits
        if (len <= 0)
            return nullptr;
        std::string s(static_cast<size_t>(len) + 1, '\0');
        std::snprintf(s.data(), s.size(), "%f", d);
        return spx_allocate_field_str(type, name, s.data(), len);
    }
    case T_STRING:
        if (n <= 0)
            return nullptr;
        return spx_allocate_field_str(type, name, static_cast<const char *>(value), n);
    default:
        return nullptr;
    }
}

// Copies both name and bytes, so the caller keeps its own buffers. The bytes may contain NULs;
// value_len holds the true length, and the NUL added after them lets sp_get_data hand the text to
// strtod.
SP_FIELD *spx_allocate_field_str(int type, const char *name, const char *bytes, int n)
{
    if (!name || !bytes || n <= 0)
        return nullptr;
    SP_FIELD *f = static_cast<SP_FIELD *>(mtrf_malloc(sizeof(SP_FIELD)));
    if (!f)
        return nullptr;
    f->name = mtrf_strdup(name);
    f->value_text = static_cast<char *>(mtrf_malloc(int64_t{n} + 1));
    if (!f->name || !f->value_text) {
        mtrf_free(f->name);
        mtrf_free(f->value_text);
        mtrf_free(f);
        return nullptr;
    }
    std::memcpy(f->value_text, bytes, static_cast<size_t>(n));
    f->value_text[n] = '\0';
    f->value_len = n;
    f->type = type;
    return f;
}

int spx_deallocate_field(SP_FIELD *field)
{
    if (!field)
        return -1;
    mtrf_free(field->name);
    mtrf_free(field->value_text);
    mtrf_free(field);
    return 0;
}

SP_FIELD **spx_get_field_vector(int n)
{
    if (n <= 0)
        return nullptr;
    return static_cast<SP_FIELD **>(mtrf_malloc(int64_t{n} * int64_t{sizeof(SP_FIELD *)}));
}

// Copies the pointers, not the fields, so afterwards only one of the two vectors may release them.
int spx_copy_field_vector(SP_FIELD **source, SP_FIELD **target, int n)
{
    if (n < 1 || !source || !target)
        return -1;
    std::memcpy(target, source, static_cast<size_t>(n) * sizeof(SP_FIELD *));
    return 0;
}

SP_HEADER *sp_create_header() { return spx_allocate_header(0, nullptr); }

SP_HEADER *sp_open_header(FILE *stream, int parse, const char **error_text)
{
    return sphere::open_header_sized(stream, parse, error_text, nullptr);
}

// Moves the parsed fields from farray into a header. On success and on failure farray_fields ends
// at 0; otherwise the next read would begin by freeing fields that are already freed or belong to
// this header.
SP_HEADER *sphere::open_header_sized(FILE *stream, int parse, const char **error_text,
                                     int *header_size)
{
    using sphere::farray;
    using sphere::farray_fields;
    const char *unused;
    if (!error_text)
        error_text = &unused;
    if (spx_read_header(stream, header_size, parse, error_text) < 0)
        return nullptr;
    SP_FIELD **vector = nullptr;
    if (parse && farray_fields > 0) {
        vector = spx_get_field_vector(farray_fields);
        if (!vector) {
            for (int i = 0; i < farray_fields; i++)
                spx_deallocate_field(farray[i]);
            farray_fields = 0;
            *error_text = "Malloc for header failed";
            return nullptr;
        }
        spx_copy_field_vector(farray, vector, farray_fields);
    }
    SP_HEADER *h = spx_allocate_header(vector ? farray_fields : 0, vector);
    if (!h) {
        for (int i = 0; vector && i < farray_fields; i++)
            spx_deallocate_field(farray[i]);
        mtrf_free(vector);
        farray_fields = 0;
        *error_text = "Malloc for header failed";
        return nullptr;
    }
    farray_fields = 0; // the header owns them now
    return h;
}

int sp_clear_fields(SP_HEADER *header)
{
    if (!header)
        return -1;
    int result = 0;
    for (int i = 0; i < header->field_count; i++)
        if (spx_deallocate_field(header->field_vector[i]) < 0)
            result = -1;
    if (header->field_vector)
        mtrf_free(header->field_vector);
    header->field_vector = nullptr;
    header->field_count = 0;
    return result;
}

int sp_close_header(SP_HEADER *header)
{
    if (!header)
        return -1;
    sp_clear_fields(header);
    spx_deallocate_header(header);
    return 0;
}

// Copies each field with its stored text, so numbers keep their exact spelling and the two headers
// can be changed and closed independently.
SP_HEADER *sp_dup_header(SP_HEADER *header)
{
    if (!header)
        return nullptr;
    SP_HEADER *copy = sp_create_header();
    if (!copy) {
        std::fprintf(stderr, "Error: Unable to dup header, can't allocate mem.\n");
        return nullptr;
    }
    if (header->field_count <= 0)
        return copy;
    copy->field_vector = spx_get_field_vector(header->field_count);
    if (!copy->field_vector) {
        sp_close_header(copy);
        return nullptr;
    }
    for (int i = 0; i < header->field_count; i++) {
        const SP_FIELD *f = header->field_vector[i];
        SP_FIELD *g = spx_allocate_field_str(f->type, f->name, f->value_text, f->value_len);
        if (!g) {
            sp_close_header(copy);
            return nullptr;
        }
        // The count grows only once a field is in place, so that sp_close_header on a half-built
        // copy frees exactly the fields made so far.
        copy->field_vector[copy->field_count++] = g;
    }
    return copy;
}

int sp_get_nfields(SP_HEADER *header) { return header ? header->field_count : -1; }

// The names are pointers into the header's fields, not copies, and go stale when their field is
// changed, deleted or closed with the header.
int sp_get_fieldnames(SP_HEADER *header, int n, char **names)
{
    if (!header || !names)
        return -1;
    int k = 0;
    for (; k < n && k < header->field_count; k++)
        names[k] = header->field_vector[k]->name;
    return k;
}

int sp_get_field(SP_HEADER *header, const char *name, int *type, int *size)
{
    if (!header || !name || !type || !size)
        return -1;
    int i = find_field(header, name);
    if (i < 0)
        return -1;
    *type = header->field_vector[i]->type;
    *size = field_size(header->field_vector[i]);
    return 0;
}

int sp_get_type(SP_HEADER *header, const char *name)
{
    if (!header || !name)
        return -1;
    int i = find_field(header, name);
    if (i < 0 || !known_type(header->field_vector[i]->type))
        return -1;
    return header->field_vector[i]->type;
}

int sp_get_size(SP_HEADER *header, const char *name)
{
    if (!header || !name)
        return -1;
    int i = find_field(header, name);
    return i < 0 ? -1 : field_size(header->field_vector[i]);
}

// On entry *n is the room in target in bytes, on return the number of bytes copied. Numbers are
// cut short too, so an integer needs 4 bytes and a real 8 to arrive whole.
int sp_get_data(SP_HEADER *header, const char *name, void *target, int *n)
{
    if (!header || !name || !target || !n || *n <= 0)
        return -1;
    int i = find_field(header, name);
    if (i < 0)
        return -1;
    const SP_FIELD *f = header->field_vector[i];
    switch (f->type) {
    case T_INTEGER: {
        int32_t v;
        sphere::text_to_int32(f->value_text, static_cast<size_t>(f->value_len), &v);
        int k = *n < 4 ? *n : 4;
        std::memcpy(target, &v, static_cast<size_t>(k));
        *n = k;
        return 0;
    }
    case T_REAL: {
        double d = std::strtod(f->value_text, nullptr);
        int k = *n < 8 ? *n : 8;
        std::memcpy(target, &d, static_cast<size_t>(k));
        *n = k;
        return 0;
    }
    case T_STRING: {
        // No NUL is added: a 5-byte string read with *n of 3 gives three bytes and leaves *n at 3.
        int k = *n < f->value_len ? *n : f->value_len;
        std::memcpy(target, f->value_text, static_cast<size_t>(k));
        *n = k;
        return 0;
    }
    default:
        return -1;
    }
}

int sp_is_std(const char *name)
{
    if (!name)
        return 0;
    for (const char **p = std_fields; *p; p++)
        if (std::strcmp(*p, name) == 0)
            return 1;
    return 0;
}

int sp_add_field(SP_HEADER *header, const char *name, int type, const void *value)
{
    if (!header || !name || !value || header->field_count < 0 || !known_type(type))
        return -1;
    if (find_field(header, name) >= 0)
        return -1;
    SP_FIELD *f = field_from_value(type, name, value);
    if (!f)
        return -1;
    int n = header->field_count;
    SP_FIELD **vector = spx_get_field_vector(n + 1);
    if (!vector) {
        spx_deallocate_field(f);
        return -1;
    }
    if (n > 0)
        spx_copy_field_vector(header->field_vector, vector, n);
    vector[n] = f;
    if (header->field_vector)
        mtrf_free(header->field_vector);
    header->field_vector = vector;
    header->field_count = n + 1;
    return 0;
}

int sp_change_field(SP_HEADER *header, const char *name, int type, const void *value)
{
    if (!header || !name || !value || !known_type(type))
        return -1;
    if (count_fields(header, name) != 1)
        return -1;
    SP_FIELD *f = field_from_value(type, name, value);
    if (!f)
        return -1;
    // Looked up before the old field is freed, because name may point into that very field, as the
    // names from sp_get_fieldnames do.
    int i = find_field(header, name);
    spx_deallocate_field(header->field_vector[i]);
    header->field_vector[i] = f;
    return 0;
}

int sp_delete_field(SP_HEADER *header, const char *name)
{
    if (!header || !name || header->field_count <= 0)
        return -1;
    if (count_fields(header, name) != 1)
        return -1;
    int i = find_field(header, name);
    int n = header->field_count;
    SP_FIELD **vector = nullptr;
    // Deleting the only field leaves a null vector with count 0, the same state sp_create_header
    // gives.
    if (n > 1) {
        vector = spx_get_field_vector(n - 1);
        if (!vector)
            return -1;
        for (int j = 0, k = 0; j < n; j++)
            if (j != i)
                vector[k++] = header->field_vector[j];
    }
    spx_deallocate_field(header->field_vector[i]);
    mtrf_free(header->field_vector);
    header->field_vector = vector;
    header->field_count = n - 1;
    return 0;
}

int sp_file_header_size(const char *path)
{
    if (!path)
        return -1;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return -1;
    char label[16];
    size_t got = std::fread(label, 1, sizeof label, f);
    std::fclose(f);
    if (got < sizeof label)
        return -1;
    int32_t size;
    // The size stands in bytes 8 to 15 of the label, a number field seven wide and a newline.
    // Leading blanks are skipped and the newline ends the number, so a field of three blanks and
    // "1024" gives 1024.
    sphere::text_to_int32(label + 8, 8, &size);
    return size;
}

// Finds the size by writing the header to a temporary file, so the padding and field checks are
// those of a real write. A header that cannot be written gives -1.
int sp_header_size(SP_HEADER *header)
{
    if (!header)
        return -1;
    char *name = sptemp_dirfile();
    if (!name)
        return -1;
    FILE *f = std::fopen(name, "w");
    if (!f) {
        if (sp_verbose > 15)
            std::fprintf(stderr, "Can't open file '%s'\n", name);
        std::remove(name);
        mtrf_free(name);
        return -1;
    }
    int size = -1, end = -1;
    int result = sp_write_header(f, header, &size, &end);
    if (std::fclose(f) != 0)
        result = -1;
    std::remove(name);
    mtrf_free(name);
    return result < 0 ? -1 : size;
}
