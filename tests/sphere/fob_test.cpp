// FOB streams over memory and over files.
#include "sphere/sphere.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One script of operations; its observable results must not depend on
// whether the FOB holds a file or memory.
std::vector<long> run_script(FOB *fob)
{
    // Results are collected in call order and compared with the expect list in the test below. A
    // new step needs its value at the same position there.
    std::vector<long> out;
    const char text[] = "abcdefgh";
    out.push_back(fob_fwrite(text, 2, 4, fob));
    out.push_back(fob_putc('Z', fob));
    // 0xF0 is 240, which as a signed char is 240 - 256 = -16. Reading the byte back with fob_getc
    // gives 0xF0 again.
    out.push_back(fob_putc(0xF0, fob)); // taken as a signed char
    fob_write_byte_swap(fob);
    out.push_back(fob_fwrite("1234", 2, 2, fob));
    out.push_back(fob_fwrite("123", 1, 3, fob)); // odd swapped length refused
    fob_write_byte_natural(fob);
    // 8 letters, 2 single bytes and 4 swapped bytes make 14; the refused 3-byte write adds
    // nothing.
    out.push_back(fob_ftell(fob));
    fob_fflush(fob);

    // A stdio stream needs a flush or a repositioning between writing and reading, so the file
    // version depends on this step.
    fob_rewind(fob);
    char got[32] = {};
    out.push_back(fob_fread(got, 3, 2, fob));
    out.push_back(std::string(got, 6) == "abcdef");
    out.push_back(fob_getc(fob));
    out.push_back(fob_getc(fob));
    out.push_back(fob_getc(fob));
    out.push_back(fob_getc(fob));
    std::memset(got, 0, sizeof got);
    // Ten items are asked for but 4 bytes remain, so 2 come back. They read "2143" without read
    // swapping, which shows that the swapped order is what was stored.
    out.push_back(fob_fread(got, 2, 10, fob));
    out.push_back(std::string(got, 4) == "2143");
    out.push_back(fob_getc(fob));
    // Compared with 0 because the end mark is just some nonzero value, which may differ between
    // file and memory.
    out.push_back(fob_feof(fob) != 0);

    out.push_back(fob_fseek(fob, 2, 0));
    out.push_back(fob_ftell(fob));
    fob_read_byte_swap(fob);
    out.push_back(fob_getc(fob)); // one byte is an odd count
    // Goes back to offset 2 so that the next read does not depend on what the refused fob_getc did
    // to the position. The pairs "cd" and "ef" then arrive as "dc" and "fe".
    fob_fseek(fob, 2, 0);
    std::memset(got, 0, sizeof got);
    out.push_back(fob_fread(got, 2, 2, fob));
    out.push_back(std::string(got, 4) == "dcfe");
    fob_read_byte_natural(fob);
    fob_fseek(fob, 0, 0);
    int32_t w = fob_getw(fob);
    // Comparing the raw bytes keeps the result independent of the host's byte order.
    out.push_back(std::memcmp(&w, "abcd", 4) == 0);
    out.push_back(fob_ferror(fob));
    return out;
}

TEST(FobScript, MemoryAndFileAgree)
{
    FOB *mem = fob_create(nullptr);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(fob_is_fp(mem), 0);
    testing::internal::CaptureStderr();
    std::vector<long> a = run_script(mem);
    std::string err_mem = testing::internal::GetCapturedStderr();
    fob_destroy(mem);

    TempDir dir;
    // The script writes and then reads back, so the file must be open for both.
    FOB *file = fob_fopen(dir.file("s.bin").c_str(), "w+");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fob_is_fp(file), 1);
    testing::internal::CaptureStderr();
    std::vector<long> b = run_script(file);
    std::string err_file = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fob_fclose(file), 0);

    const std::vector<long> expect = {4, 'Z', -16, 2, -1, 14, 2, 1, 'g', 'h', 'Z', 0xF0,
                                      2, 1, -1, 1, 0, 2, -1, 2, 1, 1, 0};
    EXPECT_EQ(a, expect);
    EXPECT_EQ(b, expect);
    // The script has two refused odd swaps, the 3-byte write and the one-byte fob_getc, but one
    // line of output is expected, so one of the two is refused without a message.
    EXPECT_EQ(err_mem, "Error: tried to byte swap an odd byte length buffer\n");
    EXPECT_EQ(err_file, err_mem);
}

TEST(FobWrite, SwappedWriteLeavesCallerDataAlone)
{
    FOB *fob = fob_write_byte_swap(fob_create(nullptr));
    char data[] = {1, 2, 3, 4};
    EXPECT_EQ(fob_fwrite(data, 2, 2, fob), 2);
    // The swap must work on a copy, not in the caller's buffer.
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(std::string(fob->buf, 4), std::string("\x02\x01\x04\x03", 4));
    testing::internal::CaptureStderr();
    EXPECT_EQ(fob_fwrite(data, 1, 3, fob), -1);
    testing::internal::GetCapturedStderr();
    // The refused write stored none of its 3 bytes.
    EXPECT_EQ(fob->length, 4);
    fob_destroy(fob);
}

TEST(FobBuffer, GrowthRule)
{
    FOB *fob = fob_create(nullptr);
    std::vector<char> block(300000, 'x');
    EXPECT_EQ(fob_fwrite(block.data(), 1, 300000, fob), 300000);
    EXPECT_EQ(fob->buf_size, 300000);
    // The first write filled the buffer to its last byte, so a single character forces it to grow
    // by one step of 8192.
    EXPECT_EQ(fob_putc('y', fob), 'y');
    EXPECT_EQ(fob->buf_size, 300000 + 8192);
    EXPECT_EQ(fob->length, 300001);
    // A large write grows in whole steps to the first size that holds it.
    std::vector<char> big(20000, 'z');
    EXPECT_EQ(fob_fwrite(big.data(), 2, 10000, fob), 10000);
    // 300001 + 20000 = 320001 bytes are needed. Two steps give 316384, which is too small, and
    // three give 324576.
    EXPECT_EQ(fob->buf_size, 300000 + 8192 * 3);
    EXPECT_EQ(fob->length, 320001);
    fob_destroy(fob);

    // Bulk writes are never double-counted by a failed growth.
    FOB *small = fob_create(nullptr);
    char *pre = static_cast<char *>(mtrf_malloc(10));
    // The FOB takes over pre with its 10 bytes. Twelve bytes do not fit, so it grows to 8202, and
    // pre must not be used after that.
    EXPECT_EQ(fob_bufinit(small, pre, 10), 0);
    EXPECT_EQ(fob_fwrite("0123456789AB", 1, 12, small), 12);
    EXPECT_EQ(small->buf_size, 10 + 8192);
    fob_destroy(small);
}

TEST(FobRead, PartialItemsAndEnd)
{
    FOB *fob = fob_create(nullptr);
    EXPECT_NE(fob_feof(fob), 0); // fresh and empty
    EXPECT_EQ(fob_getc(fob), -1);
    fob_fwrite("12345", 1, 5, fob);
    fob_rewind(fob);
    // Rewinding a memory FOB keeps its length; on a stream FOB the length goes back to 0, as a
    // later test shows.
    EXPECT_EQ(fob->length, 5);
    char t[8];
    EXPECT_EQ(fob_fread(t, 2, 4, fob), 2);
    // Two whole items were counted, but the fifth byte was consumed as well, so the position is 5
    // and not 4.
    EXPECT_EQ(fob_ftell(fob), 5);
    EXPECT_EQ(fob_fread(t, 1, 1, fob), 0);
    EXPECT_EQ(fob_bufget(fob, t, 1), 0);
    EXPECT_EQ(fob_fread(nullptr, 1, 1, fob), -1);
    fob_destroy(fob);
}

TEST(FobRead, PartialTransfersAtTheEndMoveTheirBytes)
{
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "byte-swapped" : "plain");
        FOB *fob = fob_create(nullptr);
        fob_fwrite("12345", 1, 5, fob);
        fob_rewind(fob);
        if (swap)
            fob_read_byte_swap(fob);
        // Two whole items, then the byte of the cut one, as it lies.
        char t[8] = "xxxxxxx";
        EXPECT_EQ(fob_fread(t, 2, 4, fob), 2);
        // Seven characters are compared so that the two x after the data show that nothing was
        // written beyond the fifth byte.
        EXPECT_EQ(std::string(t, 7), swap ? "21435xx" : "12345xx");
        // A write that starts inside the data and runs past its end.
        EXPECT_EQ(fob_fseek(fob, 3, 0), 0);
        // Read and write swapping are switched on separately; the read setting above does not
        // affect writes.
        if (swap)
            fob_write_byte_swap(fob);
        EXPECT_EQ(fob_fwrite("ABCD", 2, 2, fob), 2);
        ASSERT_EQ(fob->length, 7);
        EXPECT_EQ(std::string(fob->buf, 7), swap ? "123BADC" : "123ABCD");
        fob_destroy(fob);
    }
}

TEST(FobSeek, MemoryCursorStaysInsideData)
{
    FOB *fob = fob_create(nullptr);
    fob_fwrite("abcdef", 1, 6, fob);
    // The data ends at 6, so 7 is refused, and both failed seeks leave the position where it was.
    EXPECT_EQ(fob_fseek(fob, 7, 0), -1);
    EXPECT_EQ(fob_fseek(fob, -1, 0), -1);
    EXPECT_EQ(fob_ftell(fob), 6);
    // A write after moving back overwrites and does not invent data.
    EXPECT_EQ(fob_fseek(fob, 2, 0), 0);
    EXPECT_EQ(fob_fwrite("XY", 1, 2, fob), 2);
    EXPECT_EQ(fob->length, 6);
    EXPECT_EQ(std::string(fob->buf, 6), "abXYef");
    // The position is 4 here, so "12" replaces "ef" and "34" extends the data from 6 to 8 bytes.
    EXPECT_EQ(fob_fwrite("1234", 1, 4, fob), 4);
    EXPECT_EQ(fob->length, 8);
    fob_destroy(fob);
}

TEST(FobSeek, StreamSeekSetsLengthAndRewindClearsIt)
{
    FOB *fob = fob_create(std::tmpfile());
    fob_fwrite("abcdef", 1, 6, fob);
    EXPECT_EQ(fob->length, 6);
    EXPECT_EQ(fob_fseek(fob, 4, 0), 0);
    // For a stream the length follows the seek, even though the file still holds 6 bytes. It is
    // therefore not the file size.
    EXPECT_EQ(fob->length, 4);
    fob_rewind(fob);
    EXPECT_EQ(fob->length, 0);
    EXPECT_EQ(fob_fseek(fob, -3, 0), -1);
    fob_fclose(fob);
}

TEST(FobSeekDeathTest, RelativeSeekEndsProcess)
{
    // The statement runs in a child process because the library ends the process on a relative
    // seek. An exit status is cut to 8 bits, so exit(-1) is seen as 255.
    EXPECT_EXIT(
        {
            FOB *fob = fob_create(nullptr);
            fob_fseek(fob, 0, 1);
        },
        testing::ExitedWithCode(255), "Error: fob_seek, offset 1 undefined\n");
}

TEST(FobBuffer, CleanupHandsOverTheData)
{
    FOB *fob = fob_create(nullptr);
    std::vector<char> data(1000);
    // 7 has no common factor with 256, so 1000 steps produce every byte value, zero included. Code
    // that treated the data as a string would be caught.
    for (int i = 0; i < 1000; i++)
        data[i] = static_cast<char>(i * 7);
    fob_fwrite(data.data(), 1, 1000, fob);
    char *block = nullptr;
    int n = -5;
    // The block now belongs to the caller, who frees it with mtrf_free. The FOB stays usable but
    // empty, so a second call yields length 0 and a null pointer.
    EXPECT_EQ(fob_bufcleanup(fob, &block, &n), 0);
    ASSERT_EQ(n, 1000);
    EXPECT_EQ(std::memcmp(block, data.data(), 1000), 0);
    EXPECT_EQ(fob->buf, nullptr);
    EXPECT_EQ(fob->length, 0);
    char *again = nullptr;
    EXPECT_EQ(fob_bufcleanup(fob, &again, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(again, nullptr);
    mtrf_free(block);
    fob_destroy(fob);
}

TEST(FobBuffer, FlushToStream)
{
    FOB *fob = fob_create(nullptr);
    fob_fwrite("hello", 1, 5, fob);
    FILE *out = std::tmpfile();
    // The function also prints a line to stdout, which is part of the checked behaviour.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fob_flush_to_fp(fob, out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FOB: flushing 5 chars\n");
    std::rewind(out);
    char got[8] = {};
    EXPECT_EQ(std::fread(got, 1, 8, out), 5u);
    EXPECT_STREQ(got, "hello");
    std::fclose(out);
    EXPECT_EQ(fob_flush_to_fp(fob, nullptr), -1);
    fob_destroy(fob);
}

TEST(FobClose, LostWriteIsReported)
{
    // On Linux, writes to /dev/full fail with a no-space error. The three bytes wait in the stdio
    // buffer, so the failure first shows when closing flushes them, and the result of fob_fclose
    // has to be checked.
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    FOB *fob = fob_create(full);
    EXPECT_EQ(fob_fwrite("abc", 1, 3, fob), 3); // still in the stdio buffer
    EXPECT_EQ(fob_fclose(fob), -1);
}

TEST(FobCreate, PairsAndNulls)
{
    FOB *a = nullptr, *b = nullptr;
    // A null stream yields a memory FOB, a real one a stream FOB, in the order of the arguments.
    EXPECT_EQ(fob_create2(nullptr, stdout, &a, &b), 0);
    EXPECT_EQ(fob_is_fp(a), 0);
    EXPECT_EQ(fob_is_fp(b), 1);
    EXPECT_EQ(fob_destroy2(a, b), 0); // stdout stays open
    EXPECT_EQ(fob_fopen("/nonexistent/dir/x", "r"), nullptr);
    EXPECT_EQ(fob_fflush(nullptr), -1);
    EXPECT_EQ(fob_ferror(nullptr), -1);
    // A null FOB gives -1 here, which a plain test for nonzero would take as the end of the data.
    EXPECT_EQ(fob_feof(nullptr), -1);
    EXPECT_EQ(fob_bufput(nullptr, "x", 1), -1);
}

TEST(SwapBytes, InPlaceAndCopy)
{
    char a[] = "ABCDEF";
    buffer_swap_bytes(a, 6);
    EXPECT_STREQ(a, "BADCFE");
    // The seventh byte stays zero and ends the string, since the copy writes just 6 bytes.
    char b[7] = {};
    copy_buffer_swap_bytes(b, "ABCDEF", 6);
    EXPECT_STREQ(b, "BADCFE");
}

} // namespace
