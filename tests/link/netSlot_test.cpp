// The slots that test fixtures take their subnets and interface names from: one holder at a
// time across processes, and free again when the holding process ends however it ends.
#include "common/netSlot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

namespace vq::test {
namespace {

TEST(netSlot, slotsHeldAtOnceAreDistinctAndNameTheirSubnet) {
    std::vector<std::unique_ptr<netSlot>> slots;
    std::set<int> seen;
    for (int i = 0; i < 3; ++i) {
        // All from one start: the second and third find it taken and go on.
        slots.push_back(std::make_unique<netSlot>(40));
        ASSERT_TRUE(slots.back()->held());
        EXPECT_TRUE(seen.insert(slots.back()->index()).second) << slots.back()->index();
    }
    const netSlot& one = *slots.front();
    const std::string k = std::to_string(one.index());
    EXPECT_EQ(one.name("vqns"), "vqns" + k);
    EXPECT_EQ(one.address(2), "10.231." + k + ".2");
    // Freed by its holder, a slot is taken again from the same start.
    const int freed = slots.front()->index();
    slots.erase(slots.begin());
    EXPECT_EQ(netSlot(freed).index(), freed);
}

TEST(netSlot, anotherProcessesSlotIsFreeOnlyOnceItIsKilled) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(report[0]);
        netSlot held(120);
        const int index = held.index();
        if (::write(report[1], &index, sizeof index) != ssize_t(sizeof index)) _exit(1);
        for (;;) ::pause();
    }
    // Killed and reaped on every way out of the test.
    struct reaper {
        pid_t pid;
        void end() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~reaper() { end(); }
    } child{holder};
    ::close(report[1]);
    int index = 0;
    ASSERT_EQ(::read(report[0], &index, sizeof index), ssize_t(sizeof index));
    ::close(report[0]);
    ASSERT_GE(index, netSlot::first);
    {
        netSlot here(index);
        EXPECT_TRUE(here.held());
        EXPECT_NE(here.index(), index);
    }
    child.end();
    EXPECT_EQ(netSlot(index).index(), index);
}

} // namespace
} // namespace vq::test
