// Feeds arbitrary bytes, as any X client could leave them in a property, to
// the "Comm" and "InterpRegistry" parsers and the registry edits.
#include <cstdint>
#include <string>
#include <string_view>

#include "player/xmirel_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const std::string_view prop(reinterpret_cast<const char *>(data), size);
    for (const xmirel::CommCommand &c : xmirel::parse_commands(prop)) {
        // What is parsed must be what a sender of it would write.
        if (c.message && c.name && c.type == xmirel::NoReplyType) {
            const auto again = xmirel::parse_commands(
                xmirel::command_record(*c.name, c.type, 0, 0, *c.message));
            if (again.size() != 1 || again[0].message != c.message || again[0].name != c.name)
                __builtin_trap();
        }
    }
    (void)xmirel::find_reply(prop, -1);
    (void)xmirel::find_reply(prop, 1);

    std::string text(prop);
    int length = static_cast<int>(text.size());
    (void)xmirel::registry_entries(prop);
    const std::string name = size > 2 ? std::string(prop.substr(size - 2)) : std::string("a");
    while (xmirel::registry_delete(text.data(), &length, name)) {
        if (length < 0 || static_cast<size_t>(length) > text.size())
            __builtin_trap();
    }
    if (xmirel::registry_find(std::string_view(text.data(), length), name) != 0)
        __builtin_trap();
    return 0;
}
