// Allocation and release of SP_FILE records: initial values, and which
// streams and files a release closes or removes.
#include "sphere/sphere.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Checks the records the allocators hand out and what their release functions do with everything
// attached to them. The Release tests put streams, FOBs and file names into a record by hand, free
// it, and then look at the system: fd_open asks whether a descriptor number is still in use, and
// the file system shows whether a name survived. The descriptor numbers are saved before the
// release, because a closed FILE must not be passed to fileno.
bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(FileRecords, FreshRecordsHoldInitialValues)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->open_mode, SP_mode_null);
    // Both sides start with the same values but in separate records, which the waveform comparison
    // after the loop confirms.
    for (SPIFR *side : {sp->read_spifr, sp->write_spifr}) {
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side->header, nullptr);
        const SP_WAVE *w = side->waveform;
        const SP_STATUS *s = side->status;
        EXPECT_EQ(w->sp_fp, nullptr);
        EXPECT_EQ(w->sp_fob, nullptr);
        EXPECT_EQ(w->header_data_size, -1);
        EXPECT_EQ(w->checksum, 0);
        // The two checksums start differently: 0 in the waveform and 0xFFFF in the status.
        EXPECT_EQ(s->file_checksum, 0xFFFF);
        EXPECT_EQ(s->user_encoding, SP_se_pcm2);
        EXPECT_EQ(s->file_encoding, SP_se_pcm2);
        EXPECT_EQ(s->user_compress, SP_wc_none);
        EXPECT_EQ(s->file_compress, SP_wc_none);
        EXPECT_EQ(s->user_sbf, SP_sbf_null);
        EXPECT_EQ(s->file_sbf, SP_sbf_null);
        // Compared with the library's own answer for two-byte samples, so the test is not tied to
        // the byte order of one host.
        EXPECT_EQ(s->natural_sbf, get_natural_sbf(2));
        EXPECT_EQ(s->user_data_fmt, SP_df_raw);
        EXPECT_EQ(s->channels, nullptr);
    }
    EXPECT_NE(sp->read_spifr->waveform, sp->write_spifr->waveform);
    EXPECT_EQ(free_sphere_t(sp), 0);
}

TEST(FileRecords, ChannelTables)
{
    CHANNELS *c = alloc_CHANNELS(2, 3);
    ASSERT_NE(c, nullptr);
    // num_outputs counts the outputs in use and starts at 0, while max_outputs and max_sources
    // hold the room that was allocated.
    EXPECT_EQ(c->num_outputs, 0);
    EXPECT_EQ(c->max_outputs, 2);
    EXPECT_EQ(c->max_sources, 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(c->outputs[i].source_count, 0);
        for (int j = 0; j < 3; j++)
            c->outputs[i].sources[j] = j + 1; // room for three numbers (ASan checks)
    }
    // Zero outputs or a negative source count yields a null pointer and no table.
    EXPECT_EQ(alloc_CHANNELS(0, 1), nullptr);
    EXPECT_EQ(alloc_CHANNELS(1, -1), nullptr);

    SPIFR *side = alloc_SPIFR();
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(free_CHANNELS(side), 0); // none: nothing changes
    EXPECT_EQ(side->status->channels, nullptr);
    // From here the status owns the table. free_CHANNELS releases it and clears the pointer, so c
    // must not be used afterwards.
    side->status->channels = c;
    EXPECT_EQ(free_CHANNELS(side), 0);
    EXPECT_EQ(side->status->channels, nullptr);
    free_SPIFR(side);
}

TEST(FileRecords, WaveformBuffersAreReleasedAndLengthsKept)
{
    SPIFR *side = alloc_SPIFR();
    SP_WAVE *w = side->waveform;
    // The blocks come from mtrf_malloc because the library releases them itself.
    w->file_trans_buf = static_cast<char *>(mtrf_malloc(8));
    w->file_trans_len = 8;
    w->code_trans_buf = static_cast<char *>(mtrf_malloc(4));
    w->code_trans_len = 4;
    w->interleave_buf = static_cast<char *>(mtrf_malloc(2));
    w->interleave_len = 2;
    EXPECT_EQ(free_SPIFR_waveform_buffers(side), side);
    EXPECT_EQ(w->file_trans_buf, nullptr);
    EXPECT_EQ(w->code_trans_buf, nullptr);
    EXPECT_EQ(w->interleave_buf, nullptr);
    // The release clears all three pointers but resets just file_trans_len. A code_trans_len of 4
    // or an interleave_len of 2 therefore does not mean that a buffer exists.
    EXPECT_EQ(w->file_trans_len, 0);
    EXPECT_EQ(w->code_trans_len, 4);
    EXPECT_EQ(w->interleave_len, 2);
    free_SPIFR(side);
}

// Gives each test a directory of its own and a way to put small files into it.
class Release : public testing::Test {
protected:
    std::string make(const std::string &name)
    {
        std::string path = dir.file(name);
        // The unnamed stream is closed at the end of this statement, so the data is in the file
        // before the path is returned.
        std::ofstream(path) << "data";
        return path;
    }
    TempDir dir;
};

TEST_F(Release, FileStreamIsClosed)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    FILE *fp = std::fopen(make("a.sph").c_str(), "r");
    int fd = fileno(fp);
    sp->read_spifr->waveform->sp_fp = fp;
    free_sphere_t(sp);
    // Nothing may open a file between the release and this check, since the system could hand out
    // the same descriptor number again.
    EXPECT_FALSE(fd_open(fd));
}

TEST_F(Release, StreamSharedByFobAndSideIsClosedOnce)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    FILE *fp = std::fopen(make("a.sph").c_str(), "r");
    int fd = fileno(fp);
    sp->read_spifr->waveform->sp_fp = fp;
    // The FOB and the side now hold the same FILE, so the release has to notice this and close it
    // a single time.
    sp->read_spifr->waveform->sp_fob = fob_create(fp);
    free_sphere_t(sp); // a second fclose would be caught by the sanitizers
    EXPECT_FALSE(fd_open(fd));
}

TEST_F(Release, StandardStreamsStayOpen)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    // The two rounds place the standard streams in both positions, inside a FOB and directly in
    // sp_fp, since either path could close them.
    sp->read_spifr->waveform->sp_fob = fob_create(stdin);
    sp->write_spifr->waveform->sp_fp = stdout;
    free_sphere_t(sp);
    sp = sp_alloc_and_init_sphere_t();
    sp->read_spifr->waveform->sp_fp = stdin;
    sp->write_spifr->waveform->sp_fob = fob_create(stderr);
    free_sphere_t(sp);
    EXPECT_TRUE(fd_open(0));
    EXPECT_TRUE(fd_open(1));
    EXPECT_TRUE(fd_open(2));
    EXPECT_EQ(std::fprintf(stdout, "%s", ""), 0); // the stream itself still works
}

TEST_F(Release, TemporaryFileAndOpenedFileAreClosedAndTheTemporaryRemoved)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    std::string temp = make("spt1.sph");
    FILE *file = std::fopen(make("a.sph").c_str(), "r");
    FILE *tfp = std::fopen(temp.c_str(), "r");
    int fd1 = fileno(file), fd2 = fileno(tfp);
    SPIFR *r = sp->read_spifr;
    // Here the two fields hold different streams, the opened file and the temporary one, and both
    // must be closed.
    r->waveform->sp_fp = file;
    r->waveform->sp_fob = fob_create(tfp);
    r->status->is_temp_file = 1;
    // The record gets its own copy of the name, which the release frees; temp stays valid for the
    // check below.
    r->status->temp_filename = mtrf_strdup(temp.c_str());
    free_sphere_t(sp);
    EXPECT_FALSE(fd_open(fd1));
    EXPECT_FALSE(fd_open(fd2));
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(Release, UnlinkedTemporaryNameIsNotRemovedAgain)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    std::string temp = make("spt2.sph");
    SPIFR *r = sp->read_spifr;
    // Opened before the unlink: on POSIX systems the stream keeps working after its name is gone.
    r->waveform->sp_fob = fob_create(std::fopen(temp.c_str(), "r"));
    ::unlink(temp.c_str());
    make("spt2.sph"); // someone else's file under the same name now
    r->status->is_temp_file = 1;
    // Tells the release that the name was already removed, so whatever now bears it must be left
    // alone.
    r->status->temp_file_unlinked = 1;
    r->status->temp_filename = mtrf_strdup(temp.c_str());
    free_sphere_t(sp);
    EXPECT_TRUE(std::filesystem::exists(temp));
}

TEST_F(Release, MemoryFobAndItsBufferAreReleasedWithTheFile)
{
    SP_FILE *sp = sp_alloc_and_init_sphere_t();
    FILE *fp = std::fopen(make("a.sph").c_str(), "r");
    int fd = fileno(fp);
    SP_WAVE *w = sp->read_spifr->waveform;
    w->sp_fp = fp;
    w->sp_fob = fob_create(nullptr);
    // The FOB takes over this block and it is released along with the record. The FOB has no
    // stream here, so fp is reachable through sp_fp alone and must still be closed.
    fob_bufinit(w->sp_fob, static_cast<char *>(mtrf_malloc(64)), 64);
    sp->read_spifr->header = sp_create_header();
    sp->read_spifr->status->file_header = sp_create_header();
    sp->read_spifr->status->external_filename = mtrf_strdup("a.sph");
    free_sphere_t(sp); // leaks are LeakSanitizer's to find
    EXPECT_FALSE(fd_open(fd));
}

} // namespace
