// The stream table's reader/writer lock: exclusion, a waiting writer turning new readers away, and
// progress for both sides when the other never pauses. The suite's name matches the ThreadSanitizer
// run of scripts/test.sh.
#include "core/fair_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Waits until a writer has asked for the lock: from then on no new reader gets in.
void wait_until_writer_waits(fair_shared_mutex& lock) {
    while (lock.try_lock_shared()) {
        lock.unlock_shared();
        std::this_thread::yield();
    }
}

TEST(FairSharedMutexThreads, WaitingWriterTurnsNewReadersAwayAndEntersWhenTheReadersInsideLeave) {
    fair_shared_mutex lock;
    lock.lock_shared();  // the frame in flight
    std::atomic<bool> writer_inside{false};
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        lock.lock();
        writer_inside = true;
        writer_done = true;
        lock.unlock();
    });
    wait_until_writer_waits(lock);
    EXPECT_FALSE(lock.try_lock()) << "a reader is inside";

    // A reader arriving now queues behind the writer, even though only readers are inside.
    std::atomic<bool> late_reader_saw_writer_done{false};
    std::thread late_reader([&] {
        std::shared_lock shared(lock);
        late_reader_saw_writer_done = writer_done.load();
    });
    EXPECT_FALSE(writer_inside.load()) << "the writer entered while a reader was inside";
    lock.unlock_shared();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(writer_inside.load());
    EXPECT_TRUE(late_reader_saw_writer_done.load()) << "the late reader overtook the waiting writer";
    EXPECT_TRUE(lock.try_lock()) << "everyone left";
    lock.unlock();
}

TEST(FairSharedMutexThreads, TryLockRefusesWhileTheOtherSideIsInside) {
    fair_shared_mutex lock;
    ASSERT_TRUE(lock.try_lock_shared());
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Readers and writers on plain (unsynchronised) data: a writer must find no reader inside and leave
// the data whole; readers must never see a half-written pair. ThreadSanitizer reports any overlap.
TEST(FairSharedMutexThreads, ReadersAndWritersExcludeEachOther) {
    fair_shared_mutex lock;
    long first = 0, second = 0;  // a writer keeps them equal
    std::atomic<int> readers_inside{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                std::shared_lock shared(lock);
                ++readers_inside;
                if (first != second) ++violations;
                --readers_inside;
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                std::unique_lock exclusive(lock);
                if (readers_inside.load() != 0) ++violations;
                ++first;
                ++second;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(first, 2000);
    EXPECT_EQ(second, 2000);
}

// Neither side starves the other: readers that take the lock back to back let a writer in (each of its
// entries waits only for the readers inside), and a writer that takes it back to back lets the readers
// it turned away in before its next turn. Each side keeps going until the other has finished a fixed
// number of entries, so a lock that starved either side would never finish this test.
TEST(FairSharedMutexThreads, BackToBackReadersAndWritersBothMakeProgress) {
    fair_shared_mutex lock;
    constexpr int readers = 6;
    constexpr int reader_entries = 500;
    constexpr int writer_entries = 500;
    std::atomic<int> readers_at_quota{0};
    std::atomic<bool> writer_at_quota{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            for (int i = 0;; ++i) {
                if (i == reader_entries) ++readers_at_quota;
                if (i >= reader_entries && writer_at_quota.load()) break;
                std::shared_lock shared(lock);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0;; ++i) {
            if (i == writer_entries) writer_at_quota = true;
            if (i >= writer_entries && readers_at_quota.load() == readers) break;
            std::unique_lock exclusive(lock);
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(writer_at_quota.load());
    EXPECT_EQ(readers_at_quota.load(), readers);
}

}  // namespace
