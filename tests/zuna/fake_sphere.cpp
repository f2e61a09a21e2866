/*
 * Serves interleaved 16-bit samples from memory through four SPHERE operations. Construction
 * registers the object under an id and installs the operations, and destruction undoes both. The
 * callbacks cast the SP_FILE pointer straight back to FakeSphere, so they work only with the
 * pointer that handle() gives out. They share the frame position.
 */
#include "fake_sphere.h"

#include <algorithm>
#include <cstring>

#include "zuna/genhd.h"
#include "zuna/handles.h"

const zuna::sphere_ops FakeSphere::ops_ = {read, seek, rewind, close};

FakeSphere::FakeSphere(std::vector<int16_t> samples, int channels)
    : samples_(std::move(samples)), channels_(channels),
      frames_(static_cast<int32_t>(samples_.size() / static_cast<size_t>(channels)))
{
    id_ = zuna::register_handle(zuna::handle_kind::sphere, this);
    zuna::set_sphere_ops(&ops_);
}

FakeSphere::~FakeSphere()
{
    zuna::set_sphere_ops(nullptr);
    zuna::release_object(this);
}

void FakeSphere::attach(header *hd) const
{
    auto *v = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    *v = id_;
    add_genhd_l("sphere_hd_ptr", v, 1, hd);
}

int FakeSphere::read(void *buffer, int n, SP_FILE *sp)
{
    auto *f = reinterpret_cast<FakeSphere *>(sp);
    if (f->read_result_ >= 0)
        return f->read_result_;
    // Counts frames, not samples: with 10 frames, position 8 and n = 5, got is 2. At the end, or
    // for a negative n, it is 0.
    const int32_t got = std::clamp<int32_t>(f->frames_ - f->pos_, 0, std::max(n, 0));
    std::memcpy(buffer, f->samples_.data() + static_cast<size_t>(f->pos_) * f->channels_,
                static_cast<size_t>(got) * f->channels_ * sizeof(int16_t));
    f->pos_ += got;
    return got;
}

int FakeSphere::seek(SP_FILE *sp, int32_t offset, int origin)
{
    auto *f = reinterpret_cast<FakeSphere *>(sp);
    if (f->seek_fails_ || origin < 0 || origin > 2)
        return 1;
    // The sum is 64-bit so that a large offset cannot overflow before clamping.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? f->pos_ : f->frames_;
    f->pos_ = static_cast<int32_t>(std::clamp<int64_t>(base + offset, 0, f->frames_));
    return 0;
}

int FakeSphere::rewind(SP_FILE *sp)
{
    reinterpret_cast<FakeSphere *>(sp)->pos_ = 0;
    return 0;
}

int FakeSphere::close(SP_FILE *sp)
{
    ++reinterpret_cast<FakeSphere *>(sp)->closes_;
    return 0;
}
