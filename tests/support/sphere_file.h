// A small SPHERE file for tests of the functions that read SPHERE-backed
// headers: 16-bit frames written to a temporary file, opened with
// sp_fp_open in the data mode "SE-PCM-2" and registered as a SPHERE handle.
#pragma once

#include <cstdint>
#include <vector>

#include "sphere/sphere.h"
#include "support/tempdir.h"

struct header;

class SphereFile {
public:
    // frames of `channels` interleaved 16-bit samples.
    SphereFile(std::vector<int16_t> samples, int channels);
    ~SphereFile(); // closes the handle unless that happened already
    SphereFile(const SphereFile &) = delete;
    SphereFile &operator=(const SphereFile &) = delete;

    SP_FILE *handle() { return sp_; }
    int32_t id() const { return id_; }
    // Stores the handle's id in hd's "sphere_hd_ptr", as the bridge does.
    void attach(header *hd) const;

    // Closes the handle with sp_close, forgetting its id first; the result.
    int close();
    // The code under test closed the handle: it is not closed again.
    void closed_elsewhere() { sp_ = nullptr; }

    // Failure modes: later reads fail (a failed checksum test) and deliver
    // nothing; seeks fail (a setup that did not complete).
    void fail_reads();
    void fail_seeks();

    int32_t position() const;

private:
    TempDir dir_;
    SP_FILE *sp_ = nullptr;
    int32_t id_ = 0;
};
