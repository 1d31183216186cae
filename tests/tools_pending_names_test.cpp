// The table of temporaries a terminating signal removes, as the Python face
// uses it: several threads registering and clearing names at once. Each
// registration must get a slot of its own (two threads writing one slot's
// name would leave the handler a mix of both), and a full table says so.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fx_interrupt_cleanup.h"

namespace {

TEST(PendingNames, ThreadsRegisteringAtOnceNeverShareASlot) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> owner[2] = {{-1}, {-1}};
    std::atomic<int> shared{0}, registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "klor-fx-pending-test-" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const int slot = klorfx::registerPendingName(-1, name);
                if (slot < 0) continue;  // both slots taken by other threads
                ASSERT_LT(slot, 2);
                registered.fetch_add(1, std::memory_order_relaxed);
                int expected = -1;
                if (!owner[slot].compare_exchange_strong(expected, t)) shared.fetch_add(1);
                owner[slot].store(-1);
                klorfx::clearPendingName(slot);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0) << "a slot was handed to two threads at once";
    EXPECT_GT(registered.load(), 0);
}

TEST(PendingNames, AFullTableAndAnOverlongNameAreRefused) {
    const int first = klorfx::registerPendingName(-1, "a");
    const int second = klorfx::registerPendingName(-1, "b");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(klorfx::registerPendingName(-1, "c"), -1);
    klorfx::clearPendingName(first);
    EXPECT_EQ(klorfx::registerPendingName(-1, std::string(300, 'x')), -1);
    const int again = klorfx::registerPendingName(-1, "d");
    EXPECT_EQ(again, first);
    klorfx::clearPendingName(again);
    klorfx::clearPendingName(second);
    klorfx::clearPendingName(-1);  // no slot: nothing happens
    klorfx::clearPendingName(7);
}

}  // namespace
