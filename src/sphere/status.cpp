// The process-wide return status and the shared formatting buffer.
#include "sphere/sphere.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

constexpr size_t text_max = 199; // every static text holds 199 chars + NUL

// One process-wide status record, overwritten by each report. As statics they start zeroed, so
// before the first report the texts are empty, the code is 0 and the type prints as UNKNOWN.
char static_error_util_proc_name[text_max + 1];
char static_error_util_message[text_max + 1];
char static_error_util_buffer[text_max + 1];
char static_message_buffer[text_max + 1];
int static_error_util_return_code;
int static_error_util_return_type;
int err_util_dbg;

// Callers may hand in one of the static buffers themselves, so the source
// is always copied before the target is written.
void store(char *target, const std::string &text)
{
    // Longer text is cut to 199 characters without any signal, which leaves room for the
    // terminating NUL.
    size_t n = text.size() < text_max ? text.size() : text_max;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

std::string text_or_empty(const char *text) { return text ? std::string(text) : std::string(); }

// The padded words go inside the one-line summary; the others end a printed line themselves, so
// the caller adds no newline.
const char *type_word(int type, bool padded)
{
    switch (type) {
    case 1: return padded ? " Error " : "Error\n";
    case 2: return padded ? " Warning " : "Warning\n";
    case 3: return padded ? " Success " : "Success\n";
    default: return padded ? " UNKNOWN " : "UNKNOWN\n";
    }
}

void drop_trailing_newline(char *text)
{
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
}

} // namespace

// Type 4 chains a caller onto the failure already recorded: the code and message arguments are
// ignored, and the child's code and type stay. If "a" reported 105 "No field", a type 4 call from
// "b" leaves procedure "b", code 105 and message "Child 'a' returns message 'No field'". Each
// level adds 27 characters plus the child's name at the front, so in a deep chain the
// 199-character cut loses the innermost message first.
void set_return_util(const char *proc_name, int code, const char *message, int type)
{
    std::string proc = text_or_empty(proc_name);
    if (type == 4) {
        std::string wrap = "Child '";
        wrap += static_error_util_proc_name;
        wrap += "' returns message '";
        wrap += static_error_util_message;
        wrap += "'";
        store(static_error_util_message, wrap);
        store(static_error_util_proc_name, proc);
    } else {
        // Both arguments are copied before either store, since message may point into the very
        // buffers being overwritten.
        std::string msg = text_or_empty(message);
        store(static_error_util_proc_name, proc);
        store(static_error_util_message, msg);
        static_error_util_return_code = code;
        static_error_util_return_type = type;
    }
    // Traces the stored values rather than the arguments, so a type 4 call shows the child's code
    // and type.
    if (err_util_dbg)
        std::fprintf(stderr, "set_return_util: proc_name %s code %d message %s type %d\n",
                     static_error_util_proc_name, static_error_util_return_code,
                     static_error_util_message, static_error_util_return_type);
}

int set_error_util_debug(int flag)
{
    err_util_dbg = flag;
    return flag;
}

int print_return_status(FILE *stream)
{
    std::fprintf(stream, "Procedure: %s\n", static_error_util_proc_name);
    std::fprintf(stream, "%s   Status Code:     %d\n", "", static_error_util_return_code);
    std::fprintf(stream, "%s   Status Type:     ", "");
    std::fputs(type_word(static_error_util_return_type, false), stream);
    std::fprintf(stream, "%s   Message:         %s\n", "", static_error_util_message);
    return 0;
}

int sp_print_return_status(FILE *stream)
{
    // Reporting the null stream replaces the status the caller wanted printed.
    if (!stream) {
        set_return_util("sp_print_return_status V2.6", 100, "Null File pointer", 1);
        return 100;
    }
    print_return_status(stream);
    return 0;
}

int return_status() { return static_error_util_return_code; }
int sp_get_return_status() { return static_error_util_return_code; }
int return_type() { return static_error_util_return_type; }
int sp_get_return_type() { return static_error_util_return_type; }

// The result shares its buffer with get_subordinated_message, so a later call to either overwrites
// it; callers must not free it.
char *get_return_status_message()
{
    store(static_error_util_buffer, static_error_util_message);
    drop_trailing_newline(static_error_util_buffer);
    return static_error_util_buffer;
}

char *get_subordinated_message()
{
    // Builds, for example, "a Error Code: 105 Message: No field".
    std::string text = static_error_util_proc_name;
    text += type_word(static_error_util_return_type, true);
    text += "Code: " + std::to_string(static_error_util_return_code) + " Message: ";
    text += static_error_util_message;
    store(static_error_util_buffer, text);
    drop_trailing_newline(static_error_util_buffer);
    return static_error_util_buffer;
}

char *fmtbuf(const char *format, ...)
{
    // Arguments may point into static_message_buffer: format into a local
    // buffer first.
    char local[text_max + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    // A negative result is a formatting error and yields an empty string; overlong output is
    // already cut and terminated by vsnprintf.
    if (n < 0)
        local[0] = '\0';
    std::memcpy(static_message_buffer, local, sizeof local);
    return static_message_buffer;
}
