// Sample type conversion through doubles: four members make a double Signal
// from a source, four make the target from doubles, and convert chains them.
#include "signal/convert.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/checked.h"
#include "signal/sig_header.h"

namespace {

// Halves away from zero, then saturated to 32 bits (NaN gives the maximum).
int32_t round_to_int(double x)
{
    double r = x >= 0 ? x + 0.5 : x - 0.5;
    return zq::saturate_i32(r, INT32_MAX);
}

// The low bits of the rounded value as two's complement: no clipping to the
// target's range, as the file formats' own tools do it.
int8_t to_char(double x) { return static_cast<int8_t>(static_cast<uint8_t>(round_to_int(x))); }
int16_t to_short(double x) { return static_cast<int16_t>(static_cast<uint16_t>(round_to_int(x))); }

float to_float(double x)
{
    // Beyond the largest float by half a unit or more, IEEE rounding gives
    // infinity; cast only what is in range, since the cast of a value out of
    // range is undefined.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::isfinite(x) && std::fabs(x) >= overflow)
        return x > 0 ? INFINITY : -INFINITY;
    return static_cast<float>(x);
}

template <typename In, typename Out, Out (*Rule)(In)>
struct Member {
    const char *name;   // for the messages
    const char *from;   // type names of the "operation" line
    const char *to;
    int code;           // new low 4 bits of type
};

template <typename In, typename Out>
Out exact(In v) { return static_cast<Out>(v); }

// Releases a partly built conversion without touching what it shares with
// the source (its header record until convert_header replaces it).
void discard(Signal *s, int filled)
{
    if (s->data) {
        for (int e = 0; e < filled; ++e)
            std::free(s->data[e]);
        std::free(s->data);
        s->data = nullptr;
    }
    s->header = nullptr;
    free_signal(s);
}

template <typename In, typename Out, Out (*rule)(In)>
Signal *run(const Member<In, Out, rule> &m, Signal *src)
{
    if (!src)
        return nullptr;
    int dim = src->dim;
    int n = src->buff_size > 0 ? src->buff_size : 0;
    // A source that claims frames without their buffers has nothing to give.
    bool missing = n && !src->data;
    for (int e = 0; !missing && n && e < dim; ++e)
        missing = !src->data[e];
    if (missing) {
        std::printf("No sample buffers to convert in %s\n", m.name);
        return nullptr;
    }
    Signal *s = new_signal(src->name, -3, src->header, nullptr, src->buff_size, src->freq,
                           src->dim);
    if (!s) {
        std::printf("Can't create new_signal in %s\n", m.name);
        return nullptr;
    }
    s->data = dim > 0 ? static_cast<void **>(zq::checked_calloc(static_cast<size_t>(dim),
                                                                sizeof(void *)))
                      : nullptr;
    if (!s->data) {
        std::printf("Can't allocate pointer array in %s\n", m.name);
        discard(s, 0);
        return nullptr;
    }
    for (int e = 0; e < dim; ++e) {
        Out *out = static_cast<Out *>(zq::checked_calloc(static_cast<size_t>(n), sizeof(Out)));
        if (!out) {
            std::printf("Can't allocate array in %s\n", m.name);
            discard(s, e);
            return nullptr;
        }
        s->data[e] = out;
        const In *in = n ? static_cast<const In *>(src->data[e]) : nullptr;
        for (int i = 0; i < n; ++i)
            out[i] = rule(in[i]);
    }
    s->type = (src->type & ~0xf) | m.code;
    s->start_time = src->methods && src->methods->buf_start ? src->methods->buf_start(src)
                                                             : vec_buf_start(src);
    s->start_samp = 0;
    s->buff_size = n;
    s->file_size = n;
    s->version += 1;
    // Until convert_header gives it its own copy, the record is the source's.
    MirelHeader *shared = s->header;
    if (!convert_header(src, s, m.from, m.to)) {
        if (s->header == shared)
            s->header = nullptr;
        free_signal(s);
        return nullptr;
    }
    return s;
}

constexpr Member<int8_t, double, exact<int8_t, double>> kCToD{"c_to_d", "char", "double", 8};
constexpr Member<int16_t, double, exact<int16_t, double>> kSToD{"s_to_d", "short", "double", 8};
constexpr Member<int32_t, double, exact<int32_t, double>> kIToD{"i_to_d", "int", "double", 8};
constexpr Member<float, double, exact<float, double>> kFToD{"f_to_d", "float", "double", 8};
constexpr Member<double, int8_t, to_char> kDToC{"d_to_c", "double", "char", 1};
constexpr Member<double, int16_t, to_short> kDToS{"d_to_s", "double", "short", 4};
constexpr Member<double, int32_t, round_to_int> kDToI{"d_to_i", "double", "int", 5};
constexpr Member<double, float, to_float> kDToF{"d_to_f", "double", "float", 7};

} // namespace

Signal *c_to_d(Signal *source) { return run(kCToD, source); }
Signal *s_to_d(Signal *source) { return run(kSToD, source); }
Signal *i_to_d(Signal *source) { return run(kIToD, source); }
Signal *f_to_d(Signal *source) { return run(kFToD, source); }
Signal *d_to_c(Signal *source) { return run(kDToC, source); }
Signal *d_to_s(Signal *source) { return run(kDToS, source); }
Signal *d_to_i(Signal *source) { return run(kDToI, source); }
Signal *d_to_f(Signal *source) { return run(kDToF, source); }

int convert_header(Signal *source, Signal *conv, const char *from, const char *to)
{
    if (!source || !conv)
        return 0;
    if (!source->header) {
        conv->header = nullptr;
        return 1;
    }
    // The copy shares the ZUNA header; the source keeps owning it, so that
    // it is released once, with the source.
    int owned = source->header->owns_zuna_hdr;
    MirelHeader *copy = dup_header(source->header);
    source->header->owns_zuna_hdr = owned;
    if (!copy) {
        std::printf("Can't dup_header in \"from %s to %s\"", from, to);
        return 0;
    }
    head_printf(copy, "version", &conv->version);
    std::string operation = std::string("convert: from ") + from + " to " + to;
    head_printf(copy, "operation", operation.c_str());
    if (conv->start_time != source->start_time)
        head_printf(copy, "start_time", &conv->start_time);
    if (conv->file_size != source->file_size)
        head_printf(copy, "samples", &conv->file_size);
    head_printf(copy, "type_code", &conv->type);
    conv->header = copy;
    return 1;
}

Signal *convert(Signal *s, int type)
{
    if (!s) {
        std::printf("Null Signal structure on input\n");
        return nullptr;
    }
    if ((type & ~0xf00) == (s->type & ~0xf00))
        return s;
    if (!is_vector_signal(type)) {
        std::printf("Signal (%d) is not a VECTOR_SIGNAL; can't convert to type %d\n", s->type,
                    type);
        return nullptr;
    }
    if ((type & 0xf) == (s->type & 0xf))
        return s;
    Signal *doubles;
    switch (s->type & 0xf) {
    case 1: case 2: doubles = c_to_d(s); break;
    case 4: doubles = s_to_d(s); break;
    case 5: doubles = i_to_d(s); break;
    case 7: doubles = f_to_d(s); break;
    case 8: doubles = s; break;
    default:
        std::printf("Unknown type %d for input in convert()\n", s->type);
        return nullptr;
    }
    if (!doubles) {
        std::printf("Conversion to intermediate doubles failed in convert()\n");
        return nullptr;
    }
    Signal *result;
    switch (type & 0xf) {
    case 1: case 2: result = d_to_c(doubles); break;
    case 4: result = d_to_s(doubles); break;
    case 5: result = d_to_i(doubles); break;
    case 7: result = d_to_f(doubles); break;
    case 8: return doubles;
    default:
        std::printf("Unknown output type %d in convert()\n", type);
        result = nullptr;
        break;
    }
    if (doubles != s)
        free_signal(doubles);
    return result;
}
