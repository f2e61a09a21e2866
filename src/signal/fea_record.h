// An FEA record with its element pointers, released on every path out of
// the readers and writers that use one.
#pragma once

#include <cstdlib>

#include "zuna/fea.h"

namespace sig::detail {

struct FeaRecord {
    fea_data *rec = nullptr;
    void **ptrs = nullptr;
    FeaRecord() = default;
    FeaRecord(const FeaRecord &) = delete;
    FeaRecord &operator=(const FeaRecord &) = delete;
    ~FeaRecord()
    {
        std::free(ptrs);
        if (rec)
            free_fea_rec(rec);
    }
};

} // namespace sig::detail
