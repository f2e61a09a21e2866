// wavpack encode and decode against libFLAC (level 5) on the same
// speech-like signal: AR-filtered noise in bursts with quiet pauses.
// Each row reports the speed over the raw bytes and the coded/raw ratio.
#include "sphere/codecs/wavpack.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times wavpack and libFLAC in both directions on ten seconds of generated mono audio held in
// memory. Speeds are counted over the raw size in every row, so encoders and decoders can be
// compared directly. The wavpack rows share the loop in time_codec, while FLAC works through
// callbacks that append to or read from vectors. After its loop each decode row compares the last
// output with the source and marks the row as failed if they differ.
constexpr int rate = 16000;
constexpr int seconds = 10;

// 16-bit mono, low byte first: 300 ms bursts of a two-pole resonance
// driven by noise, 200 ms pauses of faint noise.
const std::vector<int16_t> &speechlike()
{
    // Built on the first call with a fixed seed, then shared by all rows.
    static const std::vector<int16_t> samples = [] {
        std::mt19937 rng(42);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<int16_t> s(rate * seconds);
        double y1 = 0, y2 = 0;
        for (size_t i = 0; i < s.size(); i++) {
            // The pattern repeats every 8000 samples: positions 0 to 4799 are burst, 4800 to 7999
            // are pause.
            const bool burst = (i % (rate / 2)) < rate * 3 / 10;
            const double e = noise(rng) * (burst ? 900.0 : 3.0);
            // The poles have radius sqrt(0.85), about 0.92, so the filter is stable and rings at
            // roughly 1.3 kHz.
            const double y = 1.6 * y1 - 0.85 * y2 + e;
            // y2 must take the old y1 before y1 is replaced. The filter keeps the unclamped value;
            // only the stored sample is limited.
            y2 = y1;
            y1 = y;
            s[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, y))));
        }
        return s;
    }();
    return samples;
}

// 160,000 samples of two bytes give 320,000.
size_t raw_bytes() { return speechlike().size() * 2; }

// Copies length bytes from the start of the buffer, wherever the position stands, so the result
// outlives the FOB.
std::vector<unsigned char> to_bytes(const FOB *f)
{
    return std::vector<unsigned char>(f->buf, f->buf + f->length);
}

// Produces the input for the decode row, outside its timed loop.
std::vector<unsigned char> wavpack_encoded()
{
    const auto &s = speechlike();
    FOB *in = fob_create(nullptr);
    FOB *out = fob_create(nullptr);
    fob_fwrite(s.data(), 2, static_cast<int>(s.size()), in);
    fob_rewind(in);
    // wavpack_pack takes only the two FOBs, so these settings must be made before it is called.
    wavpack_set_monoflg(1);
    wavpack_set_byteflg(0);
    wavpack_pack(in, out);
    std::vector<unsigned char> v = to_bytes(out);
    fob_destroy(in);
    fob_destroy(out);
    return v;
}

// Runs codec over the bytes in each iteration; what the last run wrote.
std::vector<unsigned char> time_codec(benchmark::State &state, void (*codec)(FOB *, FOB *),
                                      const void *data, size_t size)
{
    // The same two FOBs serve all passes, so the input is copied in once and is not timed.
    FOB *in = fob_create(nullptr);
    fob_fwrite(data, 1, static_cast<int>(size), in);
    FOB *out = fob_create(nullptr);
    for (auto _ : state) {
        // The previous pass has moved both positions, so each is put back to the start.
        fob_rewind(in);
        fob_rewind(out);
        // Cleared explicitly so that a pass does not count bytes left by the one before; to_bytes
        // relies on length.
        out->length = 0;
        codec(in, out);
        benchmark::DoNotOptimize(out->buf);
    }
    std::vector<unsigned char> last = to_bytes(out);
    fob_destroy(in);
    fob_destroy(out);
    // Uses the raw size rather than size, which for decoding is the smaller coded length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes()));
    return last;
}

void BM_wavpack_encode(benchmark::State &state)
{
    wavpack_set_monoflg(1);
    wavpack_set_byteflg(0);
    // The samples go in as plain host memory, and the returned bytes are the last pass's output,
    // used for the ratio.
    const std::vector<unsigned char> coded =
        time_codec(state, wavpack_pack, speechlike().data(), raw_bytes());
    state.counters["ratio"] = static_cast<double>(coded.size()) / raw_bytes();
}

void BM_wavpack_decode(benchmark::State &state)
{
    const std::vector<unsigned char> coded = wavpack_encoded();
    const std::vector<unsigned char> plain =
        time_codec(state, wavpack_unpack, coded.data(), coded.size());
    // Sizes are compared first, so memcmp runs only when both buffers hold raw_bytes() bytes.
    if (plain.size() != raw_bytes() || std::memcmp(plain.data(), speechlike().data(), raw_bytes()) != 0)
        state.SkipWithError("wavpack round trip differs");
    state.counters["ratio"] = static_cast<double>(coded.size()) / raw_bytes();
}

FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                          size_t bytes, uint32_t, uint32_t, void *client)
{
    // client is the output vector that flac_encode passed to init_stream.
    auto *v = static_cast<std::vector<unsigned char> *>(client);
    v->insert(v->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Encodes the whole signal in one process call. Creating and deleting the encoder is part of each
// timed pass.
std::vector<unsigned char> flac_encode(const std::vector<FLAC__int32> &wide)
{
    std::vector<unsigned char> out;
    FLAC__StreamEncoder *enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, 1);
    FLAC__stream_encoder_set_bits_per_sample(enc, 16);
    FLAC__stream_encoder_set_sample_rate(enc, rate);
    FLAC__stream_encoder_set_compression_level(enc, 5);
    FLAC__stream_encoder_set_total_samples_estimate(enc, wide.size());
    FLAC__stream_encoder_init_stream(enc, flac_write, nullptr, nullptr, nullptr, &out);
    FLAC__stream_encoder_process_interleaved(enc, wide.data(), static_cast<uint32_t>(wide.size()));
    // Writes out the samples still held by the encoder, so out must not be used before this.
    FLAC__stream_encoder_finish(enc);
    FLAC__stream_encoder_delete(enc);
    return out;
}

// libFLAC wants 32-bit samples. Widening them ahead of the loop keeps that work out of the timing.
std::vector<FLAC__int32> widened()
{
    const auto &s = speechlike();
    return std::vector<FLAC__int32>(s.begin(), s.end());
}

void BM_flac_encode(benchmark::State &state)
{
    const std::vector<FLAC__int32> wide = widened();
    size_t coded = 0;
    for (auto _ : state) {
        std::vector<unsigned char> out = flac_encode(wide);
        coded = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes()));
    state.counters["ratio"] = static_cast<double>(coded) / raw_bytes();
}

// Links the read and write callbacks to one decode pass. Both pointers are borrowed, so the
// vectors must outlive the decoder; at is the next coded byte to hand out.
struct FlacSource {
    const std::vector<unsigned char> *coded;
    size_t at;
    std::vector<int16_t> *samples;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                        size_t *bytes, void *client)
{
    auto *src = static_cast<FlacSource *>(client);
    const size_t left = src->coded->size() - src->at;
    // The end is reported only once nothing is left, so the last partial block still goes out with
    // CONTINUE.
    if (left == 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const size_t n = std::min(*bytes, left);
    std::memcpy(buffer, src->coded->data() + src->at, n);
    src->at += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus flac_samples(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                            const FLAC__int32 *const buffer[], void *client)
{
    auto *src = static_cast<FlacSource *>(client);
    // Mono audio, so channel 0 is the whole frame; the 32-bit values came from 16-bit samples and
    // fit the cast.
    for (uint32_t i = 0; i < frame->header.blocksize; i++)
        src->samples->push_back(static_cast<int16_t>(buffer[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Does nothing on its own; damage to the output shows in the comparison after the loop.
void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

void BM_flac_decode(benchmark::State &state)
{
    const std::vector<unsigned char> coded = flac_encode(widened());
    std::vector<int16_t> samples;
    samples.reserve(speechlike().size());
    for (auto _ : state) {
        // clear keeps the capacity reserved above, so later passes do not allocate for the samples
        // again.
        samples.clear();
        // A new source per pass starts reading at byte 0 again.
        FlacSource src{&coded, 0, &samples};
        FLAC__StreamDecoder *dec = FLAC__stream_decoder_new();
        FLAC__stream_decoder_init_stream(dec, flac_read, nullptr, nullptr, nullptr, nullptr,
                                         flac_samples, nullptr, flac_error, &src);
        FLAC__stream_decoder_process_until_end_of_stream(dec);
        FLAC__stream_decoder_delete(dec);
        benchmark::DoNotOptimize(samples.data());
    }
    // Checks the last pass only, and outside the timed loop.
    if (samples != speechlike())
        state.SkipWithError("FLAC round trip differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_bytes()));
    state.counters["ratio"] = static_cast<double>(coded.size()) / raw_bytes();
}

} // namespace

// Listed in pairs so the two codecs' rows sit side by side.
BENCHMARK(BM_wavpack_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flac_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wavpack_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flac_decode)->Unit(benchmark::kMillisecond);
