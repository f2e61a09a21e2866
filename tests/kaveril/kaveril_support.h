// Shared pieces of the Kaveril tests: byte images built item by item, memory
// streams, and a message sink that records what the library reports.
#pragma once

#include "kaveril/kaveril.h"
#include "support/fuzz_seeds.h"
#include "support/kaveril_specs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A byte image of the binary encodings, item by item: enc is OBX1, OBX2 or
// NATIVE (this little-endian host).
class Image {
public:
    explicit Image(int enc) : enc_(enc) {}
    Image &u8(unsigned v)
    {
        b_.push_back(uint8_t(v));
        return *this;
    }
    Image &raw(std::initializer_list<unsigned> v)
    {
        for (unsigned x : v)
            u8(x);
        return *this;
    }
    Image &s16(int v) { return uint(uint16_t(v), 2); }
    Image &l32(int32_t v)
    {
        if (enc_ == kaveril::OBX2)
            uint(v < 0 ? 0xFFFFFFFFu : 0, 4);
        return uint(uint32_t(v), 4);
    }
    // A DOUBLE item from its IEEE 754 bit pattern.
    Image &f64(uint64_t bits) { return uint(bits, 8); }
    Image &str(const char *s)
    {
        l32(int32_t(std::strlen(s)));
        for (const char *p = s; *p; p++)
            u8(uint8_t(*p));
        return *this;
    }
    // Element data in the encoding's element form for sizes 1, 2, 4 and 8.
    Image &elem(uint64_t v, int bytes) { return uint(v, bytes); }
    const Bytes &bytes() const { return b_; }

private:
    Image &uint(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            int shift = enc_ == kaveril::NATIVE ? 8 * i : 8 * (n - 1 - i);
            u8(uint8_t(v >> shift));
        }
        return *this;
    }
    int enc_;
    Bytes b_;
};

// A read stream over the given bytes (a temporary file, so it can be empty).
inline FILE *stream_of(const Bytes &b)
{
    FILE *f = std::tmpfile();
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
}

// Everything written to the stream so far; the stream stays usable.
inline Bytes contents(FILE *f)
{
    std::fflush(f);
    long end = std::ftell(f);
    Bytes b(size_t(end > 0 ? end : 0));
    std::rewind(f);
    size_t got = b.empty() ? 0 : std::fread(b.data(), 1, b.size(), f);
    b.resize(got);
    std::fseek(f, 0, SEEK_END);
    return b;
}

// A stream that refuses every write, for the writers' failure paths.
inline FILE *full_stream()
{
    static char byte;
    FILE *f = fmemopen(&byte, 1, "r");
    return f;
}

inline std::vector<std::string> &messages()
{
    static std::vector<std::string> m;
    return m;
}

inline void record_message(const char *text) { messages().push_back(text); }

// Installs the recording sink at level 2 for the duration of a test.
class KaverilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages().clear();
        DebugMsgFunc = record_message;
        DebugMsgLevel = 2;
    }
    void TearDown() override
    {
        DebugMsgFunc = nullptr;
        DebugMsgLevel = 0;
    }
    static bool said(const std::string &text)
    {
        for (const std::string &m : messages())
            if (m == text)
                return true;
        return false;
    }
};

template <typename T>
inline T value(const FieldSpec *s, int i = 0)
{
    T v;
    std::memcpy(&v, static_cast<const char *>(s->data) + i * sizeof(T), sizeof v);
    return v;
}

// The worked example of the ASCII encoding: rate = 8000 (GLOBAL DOUBLE),
// samples[2] in volts at scale 0.5 (REQUIRED SHORT), flag (OPTIONAL BOOL).
inline FieldList example_list()
{
    FieldList list = nullptr;
    FieldSpec *rate = make_spec("rate", kaveril::DOUBLE, kaveril::GLOBAL);
    set_data<double>(rate, {8000});
    FieldSpec *samples = make_spec("samples", kaveril::SHORT, kaveril::REQUIRED, {2});
    samples->units = StrDup("volts");
    samples->scale = 0.5;
    for (FieldSpec *s : {rate, samples, make_spec("flag", kaveril::BOOL, kaveril::OPTIONAL)})
        AddField(&list, s);
    return list;
}

// A seed of the field-list fuzz target: one byte choosing the encoding
// (OBX1, OBX2, NATIVE as 0, 1, 2), then the stream.
inline void write_fieldlist_seed(const std::string &name, int enc, const Bytes &stream)
{
    Bytes seed{uint8_t(enc - 1)};
    seed.insert(seed.end(), stream.begin(), stream.end());
    write_fuzz_seed("kaveril_fieldlist", name, seed.data(), seed.size());
}
