// shorten encode and decode, memory to memory, on ten minutes of synthetic
// 16 kHz speech-like audio, beside libFLAC (level 5) on the same samples.
// Each benchmark reports samples per second and the compression ratio.
#include "sphere/codecs/shorten.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Builds one repeatable signal and runs it through shorten and through libFLAC, both working
// between memory buffers. The encode rows time a whole encode per pass; the decode rows encode
// once ahead of the loop and then decode that result again and again. Each decode pass is compared
// with the source samples, and a mismatch aborts the process. The ratio is raw bytes over coded
// bytes, so a larger figure means smaller output.
constexpr int rate = 16000;
// 10 * 60 * 16000 gives 9,600,000 samples, or 19,200,000 raw bytes, which fits the int sizes
// passed to the FOB calls.
constexpr int total_samples = 10 * 60 * rate;

// Voiced stretches (harmonics of a gliding pitch through two formant-like
// peaks), unvoiced noise and pauses, each a few hundred milliseconds.
const std::vector<int16_t> &speech()
{
    // The lambda runs on the first call only. The benchmarks call speech() before their timed
    // loops, so they share one signal and do not time its making.
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> s(total_samples);
        std::mt19937 rng(42);
        std::normal_distribution<double> noise(0.0, 1.0);
        // Both values live outside the loop over stretches, so the oscillator and the noise filter
        // carry on from one stretch to the next.
        double phase = 0, lp = 0;
        int i = 0;
        while (i < total_samples) {
            const int kind = static_cast<int>(rng() % 10); // 0-5 voiced, 6-7 unvoiced, 8-9 pause
            // A stretch has 1600 to 6399 samples, 100 to just under 400 ms. The min cuts the last
            // one short so that i ends exactly on total_samples.
            const int len = std::min(total_samples - i, 1600 + static_cast<int>(rng() % 4800));
            // glide is in Hz per sample. Dividing by len makes the whole stretch drift by -50 to
            // +49 Hz, whatever its length.
            const double f0 = 90 + rng() % 160, glide = (static_cast<double>(rng() % 100) - 50) / len;
            const double f1 = 300 + rng() % 600, f2 = 900 + rng() % 1500;
            const double level = 2000 + rng() % 9000;
            for (int j = 0; j < len; j++, i++) {
                // Half a sine: zero at the start and close to zero at the end, so voiced and
                // unvoiced stretches join without a jump in level.
                const double env = std::sin(M_PI * j / len);
                double v = 0;
                if (kind < 6) {
                    // Adding up the phase step by step keeps the wave continuous while the pitch
                    // glides.
                    phase += 2 * M_PI * (f0 + glide * j) / rate;
                    // The 50 covers the largest upward glide, so the harmonics stay below 4 kHz.
                    // With f0 = 150, h runs from 1 to 19, as 20 * 200 is no longer under 4000.
                    for (int h = 1; h * (f0 + 50) < 4000; h++) {
                        const double fh = h * f0;
                        // Each term peaks where the harmonic meets f1 or f2 and falls to half its
                        // peak 150 or 250 Hz away.
                        const double g = 1.0 / (1 + std::pow((fh - f1) / 150, 2)) +
                                         0.5 / (1 + std::pow((fh - f2) / 250, 2));
                        v += g * std::sin(h * phase);
                    }
                    v = level * env * v / 2 + 30 * noise(rng);
                } else if (kind < 8) {
                    lp = 0.6 * lp + 0.4 * noise(rng);
                    v = 0.3 * level * env * (noise(rng) - lp);
                } else {
                    v = 8 * noise(rng);
                }
                s[static_cast<size_t>(i)] =
                    static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
            }
        }
        return s;
    }();
    return samples;
}

// The samples are handed over as raw host memory, so the type name has to follow the host's byte
// order.
const char *host_type() { return std::endian::native == std::endian::big ? "s16hl" : "s16lh"; }

// Rewinds after writing so that the codec reads from the first byte. The caller ends the FOB with
// fob_destroy.
FOB *input_fob(const void *data, size_t n)
{
    FOB *f = fob_create(nullptr);
    fob_fwrite(data, 1, static_cast<int>(n), f);
    fob_rewind(f);
    return f;
}

// Supplies a buffer of n bytes before the codec runs. Both directions pass the raw audio size.
FOB *sized_output(size_t n)
{
    FOB *f = fob_create(nullptr);
    fob_bufinit(f, static_cast<char *>(mtrf_malloc(static_cast<int64_t>(n))), static_cast<int>(n));
    return f;
}

// Setting up the FOBs and copying the coded bytes out happen in here, so BM_shorten_encode times
// them too.
std::vector<char> shorten_encode(const std::vector<int16_t> &s)
{
    const size_t raw = s.size() * 2;
    FOB *in = input_fob(s.data(), raw);
    FOB *out = sized_output(raw);
    char msg[sphere::exit_message_capacity];
    // shorten_compress takes no format arguments, so type and channel count are set beforehand on
    // each run, after shorten_init.
    shorten_init();
    shorten_set_ftype(host_type());
    shorten_set_channel_count(1);
    if (shorten_compress(in, out, msg) != 1)
        std::abort();
    // The coded bytes are copied while the FOB still exists; out->buf must not be used after
    // fob_destroy.
    std::vector<char> coded(out->buf, out->buf + out->length);
    fob_destroy(in);
    fob_destroy(out);
    // msg ends with this function, so the global exitmessage is cleared to keep it from pointing
    // at a dead array.
    exitmessage = nullptr;
    return coded;
}

void BM_shorten_encode(benchmark::State &state)
{
    const auto &s = speech();
    size_t coded = 0;
    for (auto _ : state)
        coded = shorten_encode(s).size();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["ratio"] = static_cast<double>(s.size() * 2) / static_cast<double>(coded);
}
BENCHMARK(BM_shorten_encode)->Unit(benchmark::kMillisecond);

void BM_shorten_decode(benchmark::State &state)
{
    const auto &s = speech();
    const std::vector<char> coded = shorten_encode(s);
    const size_t raw = s.size() * 2;
    char msg[sphere::exit_message_capacity];
    for (auto _ : state) {
        FOB *in = input_fob(coded.data(), coded.size());
        FOB *out = sized_output(raw);
        shorten_init();
        // Set again after each shorten_init, to exactly the number of bytes the decode should
        // yield.
        sphere::shorten_set_output_limit(static_cast<int64_t>(raw));
        // The length is tested before memcmp, so a short output is not read past its end. The
        // check is inside the timed loop.
        if (shorten_uncompress(in, out, msg) != 1 || static_cast<size_t>(out->length) != raw ||
            std::memcmp(out->buf, s.data(), raw) != 0)
            std::abort();
        fob_destroy(in);
        fob_destroy(out);
    }
    exitmessage = nullptr;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(coded.size());
}
BENCHMARK(BM_shorten_decode)->Unit(benchmark::kMillisecond);

// --- libFLAC, level 5, memory to memory ---

FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                          size_t bytes, uint32_t, uint32_t, void *client)
{
    auto *out = static_cast<std::vector<char> *>(client);
    out->insert(out->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

std::vector<char> flac_encode(const std::vector<int16_t> &s)
{
    std::vector<char> out;
    // One byte per sample is half the raw size. It is only a starting capacity, and the vector
    // still grows if needed.
    out.reserve(s.size());
    FLAC__StreamEncoder *enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, 1);
    FLAC__stream_encoder_set_bits_per_sample(enc, 16);
    FLAC__stream_encoder_set_sample_rate(enc, rate);
    FLAC__stream_encoder_set_compression_level(enc, 5);
    FLAC__stream_encoder_set_total_samples_estimate(enc, s.size());
    if (FLAC__stream_encoder_init_stream(enc, flac_write, nullptr, nullptr, nullptr, &out) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        std::abort();
    // libFLAC takes 32-bit samples, so they are widened in blocks of 4096. The last block holds
    // the remaining 3072.
    std::vector<FLAC__int32> block(4096);
    for (size_t i = 0; i < s.size(); i += block.size()) {
        const size_t n = std::min(block.size(), s.size() - i);
        for (size_t j = 0; j < n; j++)
            block[j] = s[i + j];
        FLAC__stream_encoder_process_interleaved(enc, block.data(), static_cast<uint32_t>(n));
    }
    // Flushes the final partial frame through flac_write, so out is complete only after this call.
    FLAC__stream_encoder_finish(enc);
    FLAC__stream_encoder_delete(enc);
    return out;
}

void BM_flac5_encode(benchmark::State &state)
{
    const auto &s = speech();
    size_t coded = 0;
    for (auto _ : state)
        coded = flac_encode(s).size();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["ratio"] = static_cast<double>(s.size() * 2) / static_cast<double>(coded);
}
BENCHMARK(BM_flac5_encode)->Unit(benchmark::kMillisecond);

// State shared by the decoder callbacks. It borrows coded, which must outlive the decoder, and
// each pass starts a new one at pos 0.
struct flac_source {
    const std::vector<char> *coded;
    size_t pos = 0;
    std::vector<int16_t> samples;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                        size_t *bytes, void *client)
{
    auto *src = static_cast<flac_source *>(client);
    // On entry *bytes is the room in buffer; on return it is the count delivered.
    const size_t n = std::min(*bytes, src->coded->size() - src->pos);
    std::memcpy(buffer, src->coded->data() + src->pos, n);
    src->pos += n;
    *bytes = n;
    // A short last read still answers CONTINUE; the end is reported by the following call, which
    // finds nothing left.
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus flac_frame(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                          const FLAC__int32 *const buffer[], void *client)
{
    auto *src = static_cast<flac_source *>(client);
    // The stream is mono, so channel 0 holds everything, and its 16-bit values fit the narrowing
    // cast.
    for (uint32_t i = 0; i < frame->header.blocksize; i++)
        src->samples.push_back(static_cast<int16_t>(buffer[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) { std::abort(); }

void BM_flac5_decode(benchmark::State &state)
{
    const auto &s = speech();
    const std::vector<char> coded = flac_encode(s);
    for (auto _ : state) {
        flac_source src{&coded, 0, {}};
        src.samples.reserve(s.size());
        FLAC__StreamDecoder *dec = FLAC__stream_decoder_new();
        if (FLAC__stream_decoder_init_stream(dec, flac_read, nullptr, nullptr, nullptr, nullptr,
                                             flac_frame, nullptr, flac_error, &src) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK)
            std::abort();
        FLAC__stream_decoder_process_until_end_of_stream(dec);
        FLAC__stream_decoder_delete(dec);
        // Comparing the vectors checks length as well as content, so a decode that stopped early
        // is caught too.
        if (src.samples != s)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
    state.counters["ratio"] = static_cast<double>(s.size() * 2) / static_cast<double>(coded.size());
}
BENCHMARK(BM_flac5_decode)->Unit(benchmark::kMillisecond);

} // namespace
