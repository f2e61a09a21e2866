// The process-wide handle registry. Generic items that name a live object
// ("sphere_hd_ptr", "kaveril_hd_ptr", "foreign_hd_ptr") hold a small
// non-zero 32-bit id from here, never an address: a 64-bit pointer does not
// fit a LONG item, and an id read from a file can at worst name nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuna {

enum class handle_kind { sphere, kaveril, foreign_header };

// Registers a live object and returns its id (> 0); 0 for a null object or
// when the ids are used up. Ids are never reused, so a released id stays dead.
int32_t register_handle(handle_kind kind, void *object);

// The object registered under id with that kind; null for 0, an unknown or
// released id, or an id of another kind (foreign headers: foreign_header_bytes).
void *lookup_handle(handle_kind kind, int32_t id);

// Forgets an id, or every id of an object (call it when the object is closed).
void release_handle(int32_t id);
void release_object(const void *object);

// Keeps a copy of a foreign header's bytes for the life of the process and
// returns its id (> 0); 0 for no bytes, or when ids or memory run out.
int32_t register_foreign_header(const void *bytes, size_t length);

// The bytes registered under id and their count; null (length 0) otherwise.
const unsigned char *foreign_header_bytes(int32_t id, size_t *length);

} // namespace zuna
