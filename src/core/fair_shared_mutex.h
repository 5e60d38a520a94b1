#pragma once
// A reader/writer lock in which neither side can starve the other.
//
// A writer that asks for the lock stops new readers from entering, so it waits only for the readers
// already inside; the readers that were turned away while it waited or held the lock all enter when it
// leaves, ahead of the next writer. Readers therefore wait for at most the writers queued ahead of them,
// and writers for at most the readers inside plus one batch of readers let in by the previous writer.
//
// Blocking waits on a condition variable (no spinning); nothing allocates. It meets the standard's
// SharedMutex requirements, so std::unique_lock and std::shared_lock work with it. Not recursive: a
// thread that holds it in either mode must not take it again.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class fair_shared_mutex {
public:
    fair_shared_mutex() = default;
    fair_shared_mutex(const fair_shared_mutex&) = delete;
    fair_shared_mutex& operator=(const fair_shared_mutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    std::mutex state_mutex;
    std::condition_variable readers_turn;  // a writer left and let the waiting readers in
    std::condition_variable writers_turn;  // no reader inside and none let in: a writer may enter
    uint32_t active_readers = 0;           // readers inside
    uint32_t admitted_readers = 0;         // readers let in by the last writer that are not inside yet
    uint32_t waiting_readers = 0;          // readers turned away, waiting for the next writer to leave
    uint32_t waiting_writers = 0;
    bool writer_active = false;
    uint64_t writer_exits = 0;             // counts writers leaving; a waiting reader enters when it moves
};
