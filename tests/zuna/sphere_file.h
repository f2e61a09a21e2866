// A small SPHERE file for tests of the functions that read SPHERE-backed
// headers: 16-bit frames written to a temporary file, opened with
// sp_fp_open in the data mode "SE-PCM-2" and registered as a SPHERE handle.
#pragma once

#include <cstdint>
#include <vector>

#include "bridges/sphere_standin.h"
#include "support/tempdir.h"

struct header;

class SphereFile {
public:
    // frames of `channels` interleaved 16-bit samples.
    SphereFile(std::vector<int16_t> samples, int channels);
    ~SphereFile();
    SphereFile(const SphereFile &) = delete;
    SphereFile &operator=(const SphereFile &) = delete;

    SP_FILE *handle() { return sp_; }
    int32_t id() const { return id_; }
    // Stores the handle's id in hd's "sphere_hd_ptr", as the bridge does.
    void attach(header *hd) const;

    // Failure modes: later reads fail (a failed checksum test) and deliver
    // nothing; seeks fail (a setup that did not complete).
    void fail_reads();
    void fail_seeks();

    int32_t position() const;
    int closes() const { return closes_; }

private:
    static int close(SP_FILE *sp);
    static const zuna::sphere_ops ops_;
    static SphereFile *current_;

    TempDir dir_;
    SP_FILE *sp_ = nullptr;
    int closes_ = 0;
    int32_t id_ = 0;
};
