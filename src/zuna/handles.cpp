// The handle registry: ids handed out in increasing order, never reused.
#include "zuna/handles.h"

#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

namespace zuna {
namespace {

// Either object or bytes is filled, never both; kind tells which one applies.
struct entry {
    handle_kind kind;
    void *object;                       // null for a foreign header
    std::vector<unsigned char> bytes;   // a foreign header's bytes
};

struct registry {
    std::unordered_map<int32_t, entry> entries;
    int32_t last_id = 0;
};

// Built on first use, so that it exists for callers in static constructors.
registry &reg()
{
    static registry r;
    return r;
}

int32_t add(entry e)
{
    registry &r = reg();
    // Testing before the increment avoids signed overflow; 2147483647 is the last id that can be
    // issued.
    if (r.last_id == std::numeric_limits<int32_t>::max())
        return 0;
    const int32_t id = r.last_id + 1;
    try {
        r.entries.emplace(id, std::move(e));
    } catch (const std::bad_alloc &) {
        // last_id has not moved yet, so a failed insertion uses up no id.
        return 0;
    }
    r.last_id = id;
    return id;
}

const entry *find(int32_t id)
{
    if (id <= 0)
        return nullptr;
    const registry &r = reg();
    auto it = r.entries.find(id);
    // The pointer stays valid while other entries are added, since rehashing an unordered_map does
    // not move its elements. It dies when this entry is erased.
    return it == r.entries.end() ? nullptr : &it->second;
}

} // namespace

int32_t register_handle(handle_kind kind, void *object)
{
    // A foreign header needs bytes rather than an object, so it has to come in through
    // register_foreign_header.
    if (!object || kind == handle_kind::foreign_header)
        return 0;
    return add(entry{kind, object, {}});
}

void *lookup_handle(handle_kind kind, int32_t id)
{
    const entry *e = find(id);
    return e && e->kind == kind ? e->object : nullptr;
}

void release_handle(int32_t id)
{
    reg().entries.erase(id);
}

void release_object(const void *object)
{
    // Foreign header entries hold a null object, so without this test a null argument would match
    // and erase all of them.
    if (!object)
        return;
    std::erase_if(reg().entries, [object](const auto &kv) { return kv.second.object == object; });
}

int32_t register_foreign_header(const void *bytes, size_t length)
{
    if (!bytes || length == 0)
        return 0;
    entry e{handle_kind::foreign_header, nullptr, {}};
    try {
        const auto *p = static_cast<const unsigned char *>(bytes);
        e.bytes.assign(p, p + length);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return add(std::move(e));
}

const unsigned char *foreign_header_bytes(int32_t id, size_t *length)
{
    const entry *e = find(id);
    const bool ok = e && e->kind == handle_kind::foreign_header;
    if (length)
        *length = ok ? e->bytes.size() : 0;
    return ok ? e->bytes.data() : nullptr;
}

} // namespace zuna
