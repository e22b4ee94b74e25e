#pragma once

#include <pthread.h>

namespace qk {

// A mutex that spins a little before it puts a waiter to sleep (the C
// library's adaptive kind). For a lock that many threads take for a moment at
// a time: a waiter put to sleep costs two system calls and two thread
// switches, where the holder is done within a microsecond. Lockable, so
// std::lock_guard, std::unique_lock and std::condition_variable_any take it.
class AdaptiveMutex {
public:
    AdaptiveMutex();
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex;
};

}  // namespace qk
