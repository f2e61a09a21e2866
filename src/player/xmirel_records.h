// The byte formats of the X send mechanism, apart from any X server: the
// command and reply records appended to a window's "Comm" property and the
// name registry kept in "InterpRegistry" on the root window.
//
// Property bytes come from any client of the server, so every parser here
// works strictly within the length it is given and never relies on a
// terminator being present.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xmirel {

// Type of a command that wants no reply; also what an unknown type becomes.
inline constexpr int NoReplyType = 9;
// Type sent by a command that waits for a reply.
inline constexpr int ReplyWantedType = 6;
// Type the receiver reports for a message that starts with "-reply ".
inline constexpr int ReplyMessageType = 5;

// Types outside 0..9 are sent as NoReplyType.
int clamp_type(int type);

// The command record for dest: NUL "c" NUL "-n " dest, then (unless the type
// is NoReplyType) NUL "-R " type NUL "-r " window-in-hex " " serial, then
// NUL "-s " msg NUL. The returned length counts the final NUL.
std::string command_record(std::string_view dest, int type, unsigned long window, int serial,
                           std::string_view msg);

// The reply record: NUL "r" NUL "-s " serial NUL "-r " text NUL.
std::string reply_record(int serial, std::string_view text);

// The bytes with each NUL shown as "<null>", for diagnostics.
std::string show_nulls(std::string_view bytes);

// One command taken from a "Comm" property.
struct CommCommand {
    int type = NoReplyType;
    std::optional<std::string> name;   // "-n"
    unsigned long window = 0;          // "-r", the sender's window
    int serial = 0;                    // "-r", after the window
    std::optional<std::string> message; // "-s"
};

// Every command record of prop, in order. A message starting with "-reply "
// is a reply: type ReplyMessageType and the text after those 7 bytes.
std::vector<CommCommand> parse_commands(std::string_view prop);

// The text of the first reply record of prop whose serial equals serial
// (-1: the first reply record that carries a serial). A matching reply
// without "-r" has an empty text.
std::optional<std::string> find_reply(std::string_view prop, int serial);

// A hexadecimal window number at the start of text; nullopt when text does
// not start with a hex digit or the number does not fit. used, when given,
// receives the count of digits taken.
std::optional<unsigned long> parse_window(std::string_view text, size_t *used = nullptr);

// Registry text: a sequence of entries, newest first, each "%lx name" and a
// NUL. The last entry may lack its NUL.
struct RegistryEntry {
    std::string_view bytes;              // the entry without its NUL
    std::optional<std::string_view> name; // after the first white space
    std::optional<unsigned long> window;  // the hex number at its start
};
std::vector<RegistryEntry> registry_entries(std::string_view text);

// Window of the newest entry named name, 0 when none.
unsigned long registry_find(std::string_view text, std::string_view name);

// Removes the first entry named name from text[0..*length), moving the rest
// up; true when one was removed (*length shrinks by the entry and its NUL).
bool registry_delete(char *text, int *length, std::string_view name);

// The entry registering name for window w, with its NUL.
std::string registry_entry(unsigned long w, std::string_view name);

} // namespace xmirel
