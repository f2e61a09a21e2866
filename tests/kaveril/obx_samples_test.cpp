// OBX sample reads in large blocks against the same bytes read one value per
// call: values, counts, untouched memory past the last value, and the stream
// position after every call, up to streams that end inside a value.
#include "kaveril_support.h"

#include <random>

using namespace kaveril;

namespace {

struct SampleCase {
    int type;
    int variant;
};

class ObxSamples : public ::testing::TestWithParam<SampleCase> {};

constexpr int kDim = 3;
constexpr uint8_t kUntouched = 0xA5;

TEST_P(ObxSamples, BlockReadsMatchOneValueAtATime)
{
    const SampleCase c = GetParam();
    const int disk = ObxTypeSize(c.type, c.variant);
    const size_t mem = size_t(InternTypeSize(c.type));
    ASSERT_GT(disk, 0);
    FieldList list = nullptr;
    AddField(&list, make_spec("samples", c.type, REQUIRED, {kDim}));
    FieldList fields = FieldOrder(list);

    // More than one 64 KiB block of the widest values, in calls that start
    // and end inside blocks and records.
    const int32_t values = 3 * 30011;
    const int32_t calls[] = {1, 7, 12000, 40, 20000, 30000};
    std::mt19937 rng(unsigned(c.type * 31 + c.variant));
    Bytes full(size_t(values) * size_t(disk));
    for (uint8_t &b : full)
        b = uint8_t(rng());

    for (size_t cut : {size_t(0), size_t(1), size_t(disk) - 1 + size_t(disk == 1)}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        Bytes image(full.begin(), full.end() - long(cut));
        FILE *bulk = stream_of(image);
        FILE *each = stream_of(image);
        for (int32_t nrec : calls) {
            SCOPED_TRACE("nrec " + std::to_string(nrec));
            const size_t bytes = size_t(nrec) * kDim * mem;
            std::vector<uint8_t> got(bytes, kUntouched), want(bytes, kUntouched);
            const int32_t n = ReadObxSamples(got.data(), nrec, fields, bulk, c.variant);
            int32_t read = 0;
            while (read < nrec * kDim &&
                   ObxRead(want.data() + size_t(read) * mem, c.type, 1, each, c.variant) == 1)
                read++;
            EXPECT_EQ(n, read / kDim);
            EXPECT_EQ(std::ftell(bulk), std::ftell(each));
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(std::ftell(bulk), long(image.size()));
        std::fclose(bulk);
        std::fclose(each);
    }
    std::free(fields);
    FreeFieldList(list);
}

std::vector<SampleCase> every_type()
{
    std::vector<SampleCase> v;
    for (int variant : {OBX1, OBX2})
        for (int type : {DOUBLE, FLOAT, LONG, ULONG, SHORT, USHORT, SCHAR, UCHAR, CHAR, BOOL, WCHAR,
                         DOUBLE_COMPLEX, FLOAT_COMPLEX, LONG_COMPLEX, SHORT_COMPLEX, SCHAR_COMPLEX})
            v.push_back({type, variant});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryType, ObxSamples, ::testing::ValuesIn(every_type()),
                         [](const auto &info) {
                             return "type" + std::to_string(info.param.type) + "_obx" +
                                    std::to_string(info.param.variant == OBX1 ? 1 : 2);
                         });

} // namespace
