// A SPHERE source in memory for tests of the functions that read SPHERE-backed
// headers: installed as the SPHERE services' operations while it lives.
#pragma once

#include <cstdint>
#include <vector>

#include "bridges/sphere_standin.h"

struct header;

class FakeSphere {
public:
    // frames of `channels` interleaved 16-bit samples.
    FakeSphere(std::vector<int16_t> samples, int channels);
    ~FakeSphere();
    FakeSphere(const FakeSphere &) = delete;
    FakeSphere &operator=(const FakeSphere &) = delete;

    SP_FILE *handle() { return reinterpret_cast<SP_FILE *>(this); }
    int32_t id() const { return id_; }
    // Stores the handle's id in hd's "sphere_hd_ptr", as the bridge does.
    void attach(header *hd) const;

    // Failure modes: reads return `result` and deliver nothing; seeks fail.
    void fail_reads(int result) { read_result_ = result; }
    void fail_seeks() { seek_fails_ = true; }

    int32_t position() const { return pos_; }
    int closes() const { return closes_; }

private:
    static int read(void *buffer, int n, SP_FILE *sp);
    static int seek(SP_FILE *sp, int32_t offset, int origin);
    static int rewind(SP_FILE *sp);
    static int close(SP_FILE *sp);
    static const zuna::sphere_ops ops_;

    std::vector<int16_t> samples_;
    int channels_;
    int32_t frames_;
    int32_t pos_ = 0;
    int read_result_ = -1;   // -1: reads work
    bool seek_fails_ = false;
    int closes_ = 0;
    int32_t id_ = 0;
};
