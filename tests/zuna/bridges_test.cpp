/*
 * Tests the integer ids that stand for open objects in a header, the bridge functions that turn
 * those ids back into typed pointers, and the SPHERE test file. An object is registered under a
 * kind and gets a positive id, the id is stored in a header item, and the bridge getter looks it
 * up again under its own kind. Registrations live outside the test bodies, so each test releases
 * the ids of its local objects before their addresses go stale.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bridges/kaveril_bridge.h"
#include "bridges/sphere_bridge.h"
#include "support/sphere_file.h"
#include "header_fixtures.h"
#include "support/tempdir.h"
#include "zuna/genhd.h"
#include "zuna/handles.h"
#include "zuna/header.h"
#include "zuna/types.h"

namespace {

using zuna::handle_kind;

// ---- the registry ----

TEST(HandleRegistry, RegisteredUnknownReleasedAndZero)
{
    int a = 0, b = 0;
    const int32_t ia = zuna::register_handle(handle_kind::sphere, &a);
    const int32_t ib = zuna::register_handle(handle_kind::kaveril, &b);
    ASSERT_GT(ia, 0);
    ASSERT_GT(ib, 0);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, ia), &a);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::kaveril, ib), &b);
    // An id of another kind names nothing.
    EXPECT_EQ(zuna::lookup_handle(handle_kind::kaveril, ia), nullptr);
    // Zero, a negated id and a huge id must all miss, so neither the sign nor the range of an id
    // may be ignored by the lookup.
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, 0), nullptr);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, -ia), nullptr);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, 0x7fffffff), nullptr);

    zuna::release_handle(ia);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, ia), nullptr);
    // Released by address this time, so the registry has to find the id from the object.
    zuna::release_object(&b);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::kaveril, ib), nullptr);

    // The same object again gets a fresh id; the released one stays dead.
    const int32_t again = zuna::register_handle(handle_kind::sphere, &a);
    EXPECT_NE(again, ia);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, ia), nullptr);
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, again), &a);
    zuna::release_handle(again);

    // A null object gets 0, the same id that never resolves, so an item holding 0 reads as "no
    // object".
    EXPECT_EQ(zuna::register_handle(handle_kind::sphere, nullptr), 0);
}

TEST(HandleRegistry, ForeignHeaderBytesKeepTheirLength)
{
    // The embedded zero byte makes the length matter: strlen would stop after 'N' and give 1
    // instead of 5.
    unsigned char bytes[] = {'N', 0, 'I', 0xff, 'S'};
    const int32_t id = zuna::register_foreign_header(bytes, sizeof bytes);
    ASSERT_GT(id, 0);
    bytes[0] = 'X';   // a copy is kept
    size_t n = 99;
    const unsigned char *p = zuna::foreign_header_bytes(id, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), n), std::string("N\0I\xffS", 5));
    EXPECT_EQ(zuna::lookup_handle(handle_kind::sphere, id), nullptr);

    // A failed lookup must also overwrite n, which still holds 5 here, so that a caller looping
    // over n bytes does nothing.
    EXPECT_EQ(zuna::foreign_header_bytes(0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    int other = 0;
    // This id is live but names another kind, which must not be read as header bytes.
    const int32_t oid = zuna::register_handle(handle_kind::kaveril, &other);
    EXPECT_EQ(zuna::foreign_header_bytes(oid, &n), nullptr);
    zuna::release_handle(oid);
    EXPECT_EQ(zuna::register_foreign_header(bytes, 0), 0);
}

// ---- the bridges' handle lookups ----

TEST(BridgeHandles, SphereAndKaverilItemsNameOnlyTheirOwnKind)
{
    int sphere_obj = 0, kaveril_obj = 0;
    const int32_t sid = zuna::register_handle(handle_kind::sphere, &sphere_obj);
    const int32_t kid = zuna::register_handle(handle_kind::kaveril, &kaveril_obj);

    EXPECT_EQ(get_sphere_hdr(nullptr), nullptr);
    EXPECT_EQ(get_kaveril_hdr(nullptr), nullptr);
    Header h(new_header(FT_FEA));
    EXPECT_EQ(get_sphere_hdr(h.get()), nullptr);   // no item
    EXPECT_EQ(get_kaveril_hdr(h.get()), nullptr);

    struct Row {
        int32_t sphere_item, kaveril_item;
        void *sphere_want, *kaveril_want;
    };
    const Row rows[] = {
        {0, 0, nullptr, nullptr},
        {sid, kid, &sphere_obj, &kaveril_obj},
        {kid, sid, nullptr, nullptr},              // swapped kinds
        {123456789, 987654321, nullptr, nullptr},  // unknown ids
    };
    for (const Row &r : rows) {
        // Each row overwrites the items left by the row before, so one header serves them all.
        set_long_item(h.get(), "sphere_hd_ptr", r.sphere_item);
        set_long_item(h.get(), "kaveril_hd_ptr", r.kaveril_item);
        // The registered objects are plain ints, so the typed results are only compared as
        // addresses and never dereferenced.
        EXPECT_EQ(static_cast<void *>(get_sphere_hdr(h.get())), r.sphere_want) << r.sphere_item;
        EXPECT_EQ(static_cast<void *>(get_kaveril_hdr(h.get())), r.kaveril_want) << r.kaveril_item;
    }

    // A closed handle is gone even though the header still names it.
    set_long_item(h.get(), "sphere_hd_ptr", sid);
    zuna::release_object(&sphere_obj);
    EXPECT_EQ(get_sphere_hdr(h.get()), nullptr);
    zuna::release_handle(kid);
}

TEST(KaverilBridge, CheckPrefixRows)
{
    struct Row {
        const char *bytes;
        int want;
    };
    // A match needs seven letters in exact case plus the newline, eight bytes in all. "Kaveri\n\n"
    // is also eight bytes long but differs at the seventh, and "Kav" ends before the comparison
    // could finish.
    const Row rows[] = {
        {"Kaveril\nrest of the preamble", 1},
        {"Kaveril\n", 1},
        {"Kaveril rest", 0},
        {"KAVERIL\n", 0},
        {"kaveril\n", 0},
        {"Kaveri\n\n", 0},
        {"Kav", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kaveril_check_prefix(r.bytes), r.want) << (r.bytes ? r.bytes : "(null)");
    EXPECT_EQ(KaverilPrefixSize, 8);
}

// ---- null handles ----

TEST(BridgeHandles, NullHandlesAreRefused)
{
    int16_t buf[4] = {7, 7, 7, 7};
    // Each service has its own failure value for a null handle: no frames for a read, 1 for a
    // seek, 101 for a rewind and 100 for a close.
    EXPECT_EQ(sp_mc_read_data(buf, 4, nullptr), 0);
    EXPECT_EQ(sp_seek(nullptr, 1, 1), 1);
    EXPECT_EQ(sp_rewind(nullptr), 101);
    EXPECT_EQ(sp_close(nullptr), 100);
    EXPECT_EQ(sphere_temp(nullptr), 0);

    EXPECT_EQ(kaveril_rec_size(nullptr), -1);
    // There is no result to test; the call only has to return.
    kaveril_skip_recs(stdin, 3, nullptr);
    EXPECT_EQ(kaveril_get_rec(nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(kaveril_getsd_recs(buf, 4, nullptr, nullptr), 0);
    EXPECT_EQ(buf[0], 7);
}

// ---- the SPHERE file the record tests use ----

TEST(SphereFile, ServesFramesThroughTheServicesAndTheHeaderItem)
{
    // The header is declared outside the inner block so that it outlives the file and can be asked
    // again with a stale item.
    Header h(new_header(FT_FEA));
    {
        // Six samples in two channels make three frames: (1, -1), (2, -2) and (3, -3).
        SphereFile file({1, -1, 2, -2, 3, -3}, 2);
        file.attach(h.get());
        SP_FILE *sp = get_sphere_hdr(h.get());
        ASSERT_EQ(sp, file.handle());
        int16_t buf[4] = {};
        EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 1);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[1], -1);
        // The seek counts from the current frame. After one frame is read the position is 1, and
        // moving on by 1 reaches frame 2, which starts with 3; an offset from the start would give
        // 2.
        EXPECT_EQ(sp_seek(sp, 1, 1), 0);
        EXPECT_EQ(sp_mc_read_data(buf, 2, sp), 1);   // the last frame
        EXPECT_EQ(buf[0], 3);
        EXPECT_EQ(sp_mc_read_data(buf, 2, sp), 0);   // at the end
        EXPECT_EQ(sp_rewind(sp), 0);
        // Counts are in frames, so two frames fill all four samples with 1, -1, 2, -2.
        EXPECT_EQ(sp_mc_read_data(buf, 2, sp), 2);
        EXPECT_EQ(buf[3], -2);
        file.fail_reads();
        EXPECT_EQ(sp_mc_read_data(buf, 1, sp), 0);
        file.fail_seeks();
        EXPECT_EQ(sp_seek(sp, 1, 1), 1);
        // Closing drops the id at once, before the fixture is destroyed; the check after the block
        // covers the state after destruction.
        EXPECT_EQ(file.close(), 0);
        EXPECT_EQ(get_sphere_hdr(h.get()), nullptr);
    }
    // Once the file is gone its id names nothing.
    EXPECT_EQ(get_sphere_hdr(h.get()), nullptr);
    EXPECT_EQ(sp_rewind(nullptr), 101);
    EXPECT_EQ(sp_close(nullptr), 100);
}

} // namespace
