// A count of the changes library calls make to headers, so that what a
// header implies for its records can be worked out once and reused until
// any header gains or loses items or fields, or is made or released.
#pragma once

#include <atomic>
#include <cstdint>

namespace zuna {

inline std::atomic<uint64_t> header_generation{1};

inline void header_changed() { header_generation.fetch_add(1, std::memory_order_relaxed); }

inline uint64_t current_header_generation()
{
    return header_generation.load(std::memory_order_relaxed);
}

} // namespace zuna
