// Typed field access through an SP_FILE, with the rules of the standard
// fields that describe the samples.
#include "sphere/file_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Gives callers typed get, set and delete on header fields, by open SP_FILE or by bare SP_HEADER.
// The sp_ functions pick the header from the open mode and pass the work to the h_ functions,
// which do the lookup and the change. Outcomes go through fail, which records them in the return
// status and hands the code back: 0 is success, codes below 100 are notices about a call that did
// not fail, and 100 or more is an error. Setting a field that describes the samples while writing
// also updates the status values of the write side, so headers and status change together.
constexpr const char *get_proc = "sp_h_get_field V2.6";
constexpr const char *h_get_proc = "h_get_field V2.6";
constexpr const char *set_proc = "sp_h_set_field V2.6";
constexpr const char *h_set_proc = "h_set_field V2.6";
constexpr const char *del_proc = "sp_h_delete_field V2.6";
constexpr const char *h_del_proc = "h_delete_field V2.6";

using sphere::fail;

// Both setters and h_get_field test the type here first, so later code can treat anything that is
// neither T_INTEGER nor T_REAL as T_STRING.
bool known_type(int type)
{
    return type == T_INTEGER || type == T_REAL || type == T_STRING;
}

void trace_entry(const char *proc)
{
    if (sp_verbose > 10)
        std::fprintf(stderr, "Proc %s:\n", proc);
}

bool same(const char *a, const char *b)
{
    return std::strcmp(a, b) == 0;
}

} // namespace

// Looks the field up once, then requires the stored type to equal the requested one; no conversion
// between types is done. The caller's value is written only after the data was fetched, so a
// failed call leaves it untouched. For T_STRING, value must be the address of a char pointer,
// which receives a newly allocated copy that the caller then owns.
int h_get_field(SP_HEADER *header, const char *name, int type, void *value)
{
    trace_entry(h_get_proc);
    if (!header)
        return fail(h_get_proc, 101, "Null header");
    if (!name)
        return fail(h_get_proc, 102, "Null header field requested");
    if (!value)
        return fail(h_get_proc, 103, "Null value pointer");
    if (!known_type(type))
        return fail(h_get_proc, 104, "Illegal field type");
    int ftype = 0, size = 0;
    // A missing field is not reported here because each requested type has its own code for it:
    // 105 for INTEGER, 115 for REAL and 110 for STRING.
    bool present = sp_get_field(header, name, &ftype, &size) >= 0;
    switch (type) {
    case T_INTEGER: {
        if (!present)
            return fail(h_get_proc, 105, "Non-Existing INTEGER field");
        if (ftype == T_STRING)
            return fail(h_get_proc, 108, "Illegal INTEGER access of a STRING Field");
        if (ftype == T_REAL)
            return fail(h_get_proc, 109, "Illegal INTEGER access of a REAL Field");
        int32_t v = 0;
        // Passes the size of the local in to sp_get_data, so the fetch is told how much room there
        // is.
        int n = sizeof v;
        // STRING and REAL fields have already returned with their own codes, so the type test here
        // catches a field stored with some other type and gives 107.
        if (ftype != T_INTEGER || sp_get_data(header, name, &v, &n) < 0)
            return fail(h_get_proc, 107, "Unable to get INTEGER Field");
        // Copying bytes means value needs room for four of them but no particular alignment.
        std::memcpy(value, &v, sizeof v);
        break;
    }
    case T_REAL: {
        if (!present)
            return fail(h_get_proc, 115, "Non-Existing REAL field");
        if (ftype == T_INTEGER)
            return fail(h_get_proc, 116, "Illegal REAL access of an INTEGER Field");
        if (ftype == T_STRING)
            return fail(h_get_proc, 117, "Illegal REAL access of a STRING Field");
        double d = 0;
        int n = sizeof d;
        if (sp_get_data(header, name, &d, &n) < 0)
            return fail(h_get_proc, 115, "Non-Existing REAL field");
        std::memcpy(value, &d, sizeof d);
        break;
    }
    // Only T_STRING gets here, since known_type has turned other values away.
    default: {
        if (!present)
            return fail(h_get_proc, 110, "Non-Existing STRING field");
        if (ftype == T_INTEGER)
            return fail(h_get_proc, 111, "Illegal STRING access of an INTEGER Field");
        if (ftype == T_REAL)
            return fail(h_get_proc, 112, "Illegal STRING access of a REAL Field");
        // One byte more than the field's size leaves room for the terminator: a field of 5 bytes
        // gets a 6-byte block, and with n still 5 the zero goes to index 5. Widening before the
        // addition keeps the largest int size from overflowing.
        char *copy = static_cast<char *>(mtrf_malloc(static_cast<int64_t>(size) + 1));
        if (!copy)
            return fail(h_get_proc, 113, "Unable to malloc char buffer");
        int n = size;
        // An empty field counts as a failure. The copy has to be released here because the caller
        // has not been given the pointer yet.
        if (size <= 0 || sp_get_data(header, name, copy, &n) < 0) {
            mtrf_free(copy);
            return fail(h_get_proc, 114, "Unable to get STRING Field");
        }
        copy[n] = '\0';
        // Stores the pointer itself, not the characters, into the caller's variable; ownership
        // passes with it.
        std::memcpy(value, &copy, sizeof copy);
        break;
    }
    }
    return fail(h_get_proc, 0, "ok", 3);
}

int sp_h_get_field(SP_FILE *sp, const char *name, int type, void *value)
{
    trace_entry(get_proc);
    if (!sp)
        return fail(get_proc, 100, "Null SPFILE");
    if (!name)
        return fail(get_proc, 102, "Null header field requested");
    if (!value)
        return fail(get_proc, 103, "Null value pointer");
    // Stays null when the file is in none of the three modes, and h_get_field then answers 101.
    // Update mode reads from the write side, where sp_h_set_field puts its changes.
    SP_HEADER *h = nullptr;
    if (sp->open_mode == SP_mode_read)
        h = sp->read_spifr->header;
    else if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
        h = sp->write_spifr->header;
    int code = h_get_field(h, name, type, value);
    // Records the code again under this function's name, so the status names the routine the
    // caller used.
    set_return_util(get_proc, code, "", 4);
    return code;
}

// Adds the field when it is absent and changes it otherwise, so callers need not know which case
// applies. It works on this one header only; sp_h_set_field calls it once per header and keeps the
// status values in step.
int h_set_field(SP_HEADER *header, const char *name, int type, const void *value)
{
    trace_entry(h_set_proc);
    if (!header)
        return fail(h_set_proc, 101, "Null header in SPFILE");
    if (!name)
        return fail(h_set_proc, 102, "Null header field requested");
    if (!value)
        return fail(h_set_proc, 103, "Null value pointer");
    if (!known_type(type))
        return fail(h_set_proc, 104, "Illegal field type");
    if (sp_verbose > 30) {
        std::fprintf(stderr, "Proc %s: before set\n", h_set_proc);
        sp_print_lines(header, stderr);
    }
    int ftype, size;
    // Only the presence of the field matters here. The old type is not compared with the new one,
    // which is simply passed on to sp_change_field.
    if (sp_get_field(header, name, &ftype, &size) < 0) {
        if (sp_add_field(header, name, type, value) < 0)
            return fail(h_set_proc, 105, "Unable to add field");
    } else if (sp_change_field(header, name, type, value) < 0) {
        return fail(h_set_proc, 106, "Unable to change existing field");
    }
    if (sp_verbose > 30) {
        std::fprintf(stderr, "Proc %s: After set\n", h_set_proc);
        sp_print_lines(header, stderr);
    }
    return fail(h_set_proc, 0, "ok", 3);
}

int h_delete_field(SP_HEADER *header, const char *name)
{
    trace_entry(h_del_proc);
    if (!header)
        return fail(h_del_proc, 101, "Null header in SPFILE");
    if (!name)
        return fail(h_del_proc, 102, "Null header field requested");
    int ftype, size;
    // A missing field gives code 1, not an error, so sp_h_delete_field, which stops only at 100 or
    // more, carries on to the next header.
    if (sp_get_field(header, name, &ftype, &size) < 0)
        return fail(h_del_proc, 1, fmtbuf("Header field '%s' does not exist", name), 2);
    if (sp_delete_field(header, name) < 0)
        return fail(h_del_proc, 104, fmtbuf("Deletion of field '%s' failed", name));
    return fail(h_del_proc, 0, "ok", 3);
}

int sp_h_delete_field(SP_FILE *sp, const char *name)
{
    trace_entry(del_proc);
    if (!sp)
        return fail(del_proc, 100, "Null SPFILE");
    if (!name)
        return fail(del_proc, 102, "Null header field requested");
    // Deletes the field from both headers of one side, the user's and then the hidden one. The two
    // codes passed in tell the caller which header failed.
    auto side = [&](SPIFR *spifr, int user_code, int hidden_code) {
        if (h_delete_field(spifr->header, name) >= 100)
            return fail(del_proc, user_code,
                        fmtbuf("Deletion of field '%s' in the user's header failed", name));
        if (h_delete_field(spifr->status->file_header, name) >= 100)
            return fail(del_proc, hidden_code,
                        fmtbuf("Deletion of field '%s' in the hidden header failed", name));
        return 0;
    };
    // Update mode passes both this test and the next, so four headers are handled, write side
    // first. Write mode and read mode each touch only their own side.
    if (sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update)
        if (int code = side(sp->write_spifr, 105, 106))
            return code;
    if (sp->open_mode == SP_mode_read || sp->open_mode == SP_mode_update)
        if (int code = side(sp->read_spifr, 107, 108))
            return code;
    return fail(del_proc, 0, "ok", 3);
}

// Checks the value completely before it changes anything: type first, then content, then what the
// open mode permits. In write and update modes the field goes into the user's header and the
// hidden file header, and then the matching status values follow. Codes 1 to 5 come back after the
// field has been stored, so callers must not take them for a refusal.
int sp_h_set_field(SP_FILE *sp, const char *name, int type, const void *value)
{
    trace_entry(set_proc);
    if (!sp)
        return fail(set_proc, 100, "Null SPFILE");
    if (!name)
        return fail(set_proc, 102, "Null header field requested");
    if (!value)
        return fail(set_proc, 103, "Null value pointer");
    if (!known_type(type))
        return fail(set_proc, 104, "Illegal field type");

    // Modes other than write and update use the read side and the stricter rules of the read
    // branch below.
    const bool writing = sp->open_mode == SP_mode_write || sp->open_mode == SP_mode_update;
    SPIFR *spifr = writing ? sp->write_spifr : sp->read_spifr;
    SP_STATUS *st = spifr->status;
    // May be read as text only after the type is known to be T_STRING; the parsing steps below
    // make that test first.
    const char *text = static_cast<const char *>(value);
    int32_t ival = 0;
    // value is read as an integer only for T_INTEGER; for other types ival stays 0 and is not
    // used.
    if (type == T_INTEGER)
        std::memcpy(&ival, value, sizeof ival);

    const bool is_sbf = same(name, "sample_byte_format");
    const bool is_nbytes = same(name, "sample_n_bytes");
    const bool is_coding = same(name, "sample_coding");
    const bool is_count = same(name, "sample_count");
    const bool is_channels = same(name, "channel_count");
    const bool is_rate = same(name, "sample_rate");
    const bool is_checksum = same(name, "sample_checksum");

    // Parsed results wait here until both headers have accepted the field, and only then go into
    // the status.
    SP_sample_byte_fmt sbf = SP_sbf_null;
    SP_sample_encoding encoding = SP_se_null;
    SP_waveform_comp compress = SP_wc_null;
    if (is_sbf) {
        if (type != T_STRING)
            return fail(set_proc, 112,
                        fmtbuf("Illegal field type for the '%s' field not T_STRING", name));
        if (parse_sample_byte_format(text, &sbf) != 0)
            return fail(set_proc, 105, fmtbuf("Illegal value '%s' for '%s' field", text, name));
    }
    if (is_nbytes) {
        if (type != T_INTEGER)
            return fail(set_proc, 113,
                        fmtbuf("Illegal field type for the '%s' %s", name, "field not T_INTEGER"));
        if (ival < 1)
            return fail(set_proc, 106, fmtbuf("Illegal value %d for '%s' field", ival, name));
    }
    if (is_coding) {
        if (type != T_STRING)
            return fail(set_proc, 114,
                        fmtbuf("Illegal field type for the '%s' %s", name, "field not T_STRING"));
        // The parser is given the sample width currently held in the status, so a sample_n_bytes
        // set earlier is what it sees.
        if (parse_sample_coding(text, st->user_sample_n_bytes, &encoding, &compress) != 0) {
            sp_print_return_status(stderr);
            return fail(set_proc, 107, fmtbuf("Illegal value '%s' for '%s' field", text, name));
        }
    }
    if ((is_count || is_channels || is_rate || is_checksum) && type != T_INTEGER)
        return fail(set_proc, 115,
                    fmtbuf("Illegal field type for the '%s' %s", name, "field not T_INTEGER"));

    // On the read side the fields that describe the sample layout are refused, while
    // sample_checksum and other fields may still be set. Those go into the user's header alone;
    // the hidden file header and the status stay as they are.
    if (!writing) {
        if (is_nbytes || is_sbf || is_coding)
            return fail(set_proc, 111,
                        fmtbuf("On READ Field '%s' %s function", name,
                               "should be set using the 'set_data_mode'"));
        if (is_count || is_channels || is_rate)
            return fail(set_proc, 112,
                        fmtbuf("Field '%s' should not be set on a %s", name,
                               "file opened for reading"));
        if (h_set_field(spifr->header, name, type, value) >= 100)
            return fail(set_proc, 110,
                        fmtbuf("Unable to set field '%s' in the SPFILE's header\n", name));
        // The field is already set at this point; code 5 only reports that reading had begun.
        if (st->read_occured_flag)
            return fail(set_proc, 5, "Call executed after READ occured\n", 2);
        return fail(set_proc, 0, "ok", 3);
    }

    // A width of 0 passes, so the format may be set before sample_n_bytes. With a width of 1
    // already stored, a format of SP_sbf_01 is refused with 200, before either header changes.
    if (is_sbf && (sbf == SP_sbf_01 || sbf == SP_sbf_10) && st->user_sample_n_bytes != 2 &&
        st->user_sample_n_bytes != 0)
        return fail(set_proc, 200,
                    fmtbuf("Illegal sample_n_bytes field %s", "for a 2-byte sample_byte_format"));
    if (is_sbf && sbf == SP_sbf_1 && st->user_sample_n_bytes != 1 && st->user_sample_n_bytes != 0)
        return fail(set_proc, 201,
                    fmtbuf("Illegal sample_n_bytes field %s", "for a 1-byte sample_byte_format"));
    if (h_set_field(spifr->header, name, type, value) >= 100) {
        sp_print_return_status(stderr);
        return fail(set_proc, 108, fmtbuf("Unable to set field '%s' %s\n", name, "in the user's header"));
    }
    if (h_set_field(st->file_header, name, type, value) >= 100)
        return fail(set_proc, 109, fmtbuf("Unable to set field '%s' in the files's header\n", name));

    // Read once for the branches below. When it is set, the width, format, checksum and coding
    // branches return their own code after storing the value, so code 4 for a late write is not
    // reached for them.
    const bool after_mode = st->set_data_mode_occured_flag != 0;
    if (is_nbytes) {
        // User and file values are set alike here, as in the format and coding branches, so the
        // two descriptions start out equal.
        st->user_sample_n_bytes = st->file_sample_n_bytes = ival;
        if (after_mode)
            return fail(set_proc, 1, "Field 'sample_n_bytes' set after set_data_mode occured\n", 2);
    } else if (is_sbf) {
        st->user_sbf = st->file_sbf = sbf;
        if (after_mode)
            return fail(set_proc, 2, "Field 'sample_byte_format' set after set_data_mode occured\n",
                        2);
    } else if (is_checksum) {
        st->file_checksum = static_cast<uint16_t>(ival);
        if (after_mode)
            return fail(set_proc, 2, "Field 'sample_checksum' set after set_data_mode occured\n", 2);
    } else if (is_coding) {
        st->user_compress = st->file_compress = compress;
        st->user_encoding = st->file_encoding = encoding;
        if (after_mode)
            return fail(set_proc, 3, "Field 'sample_coding' set after set_data_mode occured\n", 2);
    } else if (is_count) {
        st->user_sample_count = st->file_sample_count = ival;
    } else if (is_channels) {
        st->user_channel_count = st->file_channel_count = ival;
    } else if (is_rate) {
        st->user_sample_rate = st->file_sample_rate = ival;
    }
    if (st->write_occured_flag)
        return fail(set_proc, 4, "Call executed after WRITE occured\n", 2);
    return fail(set_proc, 0, "ok", 3);
}
