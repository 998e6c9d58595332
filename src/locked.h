#pragma once

#include <mutex>
#include <utility>

// A value behind its own mutex, held only to copy or swap it. A thread that throws while holding
// the lock leaves the value as it was, so later users go on with it.
template <class T>
class Locked {
public:
    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        T old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
        // The old value is released here, outside the lock.
    }
    [[nodiscard]] T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
