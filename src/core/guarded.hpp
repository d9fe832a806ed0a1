#pragma once
// A value that can be reached only under its own lock.
//
// The shared state is made of small classes that each own their data; this is
// how they hold it, so that no code path can read or change the value without
// holding the lock, and no lock is ever left unlocked by an early return.
// Hold it only for a copy or a change: never across co_await or I/O.

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace orvel {

template <class T>
class Guarded {
public:
    // The value for as long as this object lives, with the lock held.
    template <class Value>
    class Locked {
    public:
        Value& operator*() const { return *m_value; }
        Value* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Locked(std::mutex& lock, Value& value) : m_lock(lock), m_value(&value) {}

        std::unique_lock<std::mutex> m_lock;
        Value* m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `fn` on the value under the lock and gives what it returns. What
    // it returns is a value: a reference would outlive the lock.
    template <class Fn>
    auto with(Fn&& fn) {
        static_assert(!std::is_reference_v<std::invoke_result_t<Fn, T&>>, "a reference would escape the lock");
        std::lock_guard lock(m_lock);
        return std::invoke(std::forward<Fn>(fn), m_value);
    }
    template <class Fn>
    auto with(Fn&& fn) const {
        static_assert(!std::is_reference_v<std::invoke_result_t<Fn, const T&>>,
                      "a reference would escape the lock");
        std::lock_guard lock(m_lock);
        return std::invoke(std::forward<Fn>(fn), m_value);
    }

    // For a change of several steps: the lock is held until the guard goes.
    [[nodiscard]] Locked<T> lock() { return Locked<T>(m_lock, m_value); }
    [[nodiscard]] Locked<const T> lock() const { return Locked<const T>(m_lock, m_value); }

    T copy() const {
        std::lock_guard lock(m_lock);
        return m_value;
    }

    // Puts `value` in and gives the one it replaced.
    T replace(T value) {
        std::lock_guard lock(m_lock);
        return std::exchange(m_value, std::move(value));
    }

private:
    mutable std::mutex m_lock;
    T m_value{};
};

}  // namespace orvel
