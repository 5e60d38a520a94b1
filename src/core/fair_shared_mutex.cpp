#include "core/fair_shared_mutex.h"

void fair_shared_mutex::lock() {
    std::unique_lock guard(state_mutex);
    ++waiting_writers;
    writers_turn.wait(guard, [this] { return !writer_active && active_readers == 0 && admitted_readers == 0; });
    --waiting_writers;
    writer_active = true;
}

bool fair_shared_mutex::try_lock() {
    std::lock_guard guard(state_mutex);
    if (writer_active || active_readers != 0 || admitted_readers != 0) return false;
    writer_active = true;
    return true;
}

void fair_shared_mutex::unlock() {
    std::lock_guard guard(state_mutex);
    writer_active = false;
    ++writer_exits;
    if (waiting_readers != 0) {
        // The readers turned away so far go first; the next writer waits until they have all left.
        admitted_readers += waiting_readers;
        waiting_readers = 0;
        readers_turn.notify_all();
    } else if (waiting_writers != 0) {
        writers_turn.notify_one();
    }
}

void fair_shared_mutex::lock_shared() {
    std::unique_lock guard(state_mutex);
    if (!writer_active && waiting_writers == 0) {
        ++active_readers;
        return;
    }
    ++waiting_readers;
    const uint64_t exits_seen = writer_exits;
    readers_turn.wait(guard, [&] { return writer_exits != exits_seen; });
    // The leaving writer counted this reader into admitted_readers.
    --admitted_readers;
    ++active_readers;
}

bool fair_shared_mutex::try_lock_shared() {
    std::lock_guard guard(state_mutex);
    if (writer_active || waiting_writers != 0) return false;
    ++active_readers;
    return true;
}

void fair_shared_mutex::unlock_shared() {
    std::lock_guard guard(state_mutex);
    --active_readers;
    if (active_readers == 0 && admitted_readers == 0 && waiting_writers != 0) writers_turn.notify_one();
}
