// The stop report: the position it names and what reaches the display
// program, with a Tk peer in its place.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "player/stop_report.h"
#include "player/x_peers.h"
#include "player/xsend.h"

namespace {

TEST(StopPosition, SkipPlusTheFramesPlayed)
{
    struct Case {
        int da_location, sent, played, want;
    } cases[] = {
        {1000, 800, 500, 700}, // skip 200, 300 frames still queued
        {1000, 800, 0, 200},   // nothing sounded yet: the skip
        {1000, 800, 800, 1000},
        {1000, 800, 900, 1000}, // an estimate past what was sent
        {1000, 800, -5, 200},   // never below the skip
        {0, 0, 0, 0},
        {4000, 4000, 1234, 1234},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stop_position(c.da_location, c.sent, c.played), c.want)
            << c.da_location << " " << c.sent << " " << c.played;
    }
}

class StopReportTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.problem(); }
    XServer server_;
};

TEST_F(StopReportTest, FramesLeftSendOneReport)
{
    WishPeer peer("xmirel");
    ASSERT_TRUE(peer.ok());
    const auto before = registry_bytes();
    EXPECT_EQ(send_stop_report(SIGUSR1, 5600, 100, server_.display().c_str(), "xmirel"), 1);
    ASSERT_TRUE(peer.wait_for_lines(1, 5000));
    EXPECT_EQ(peer.log(), "da_location 5600\n");
    EXPECT_EQ(registry_bytes(), before);
}

TEST_F(StopReportTest, NothingLeftOrNoNameSendsNothing)
{
    WishPeer peer("xmirel");
    ASSERT_TRUE(peer.ok());
    const auto before = registry_bytes();
    EXPECT_EQ(send_stop_report(SIGUSR1, 5600, 0, nullptr, "xmirel"), 0);
    EXPECT_EQ(send_stop_report(SIGUSR1, 5600, 100, nullptr, nullptr), 0);
    // A report on its way would have arrived by now.
    EXPECT_EQ(send_stop_report(SIGUSR1, 1, 1, nullptr, "xmirel"), 1);
    ASSERT_TRUE(peer.wait_for_lines(1, 5000));
    EXPECT_EQ(peer.log(), "da_location 1\n");
    EXPECT_EQ(registry_bytes(), before);
}

TEST(StopReportNoServer, UnreachableDisplayGivesTheConnectMessage)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_stop_report(SIGUSR1, 5, 1, ":65000", "xmirel"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "default_xmirel_client: Cannot connect to X server :65000\n");
}

} // namespace
