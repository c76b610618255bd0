/// @file
/// Condition variables: the counting core that the library exports and the
/// front end that waits through a held lock.
#ifndef TORQA_CONDITION_HPP
#define TORQA_CONDITION_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/xtime.hpp>

#include <cstdint>

namespace torqa {
namespace detail {

/// The wait and notify engine behind every condition. It knows nothing of the
/// caller's mutex: a wait is `enter_wait()` while the caller still holds its
/// mutex, then the caller releases the mutex, then exactly one `do_wait()` or
/// `do_timed_wait()` on the same thread. A notifier opens a wake batch for
/// the waiters registered so far; registration is closed until the waiter
/// accounting for the batch's last wake closes it. A wait can end without a
/// matching notification, so callers test their own predicate after every
/// wait.
class condition_impl : private noncopyable {
public:
    /// Creates the core's two semaphores and its kernel mutex. Throws
    /// thread_resource_error, having closed whatever it created, if any of
    /// the three cannot be made.
    TORQA_API condition_impl();
    /// Closes the three objects. Undefined while a thread is registered or
    /// blocked in the core.
    TORQA_API ~condition_impl();

    /// Gives one wake to a registered waiter that has none yet; does nothing
    /// when there is no such waiter. May block briefly while a waiter of a
    /// closed batch finishes. Never throws.
    TORQA_API void notify_one();
    /// Gives a wake to every registered waiter that has none yet, with one
    /// release of the wake semaphore; does nothing when there is none. Never
    /// throws.
    TORQA_API void notify_all();
    /// Registers the calling thread as a waiter. Blocks while a wake batch is
    /// open (until the batch closes) or a notifier is deciding. Never throws.
    TORQA_API void enter_wait();
    /// Blocks, with no time limit, until the calling thread is given a wake
    /// (or finds one left over). Must follow this thread's `enter_wait()`.
    /// Never throws.
    TORQA_API void do_wait();
    /// As `do_wait()`, but gives up once the clock has reached `deadline`
    /// (an absolute TIME_UTC time point). Returns true when woken, false when
    /// the deadline passed first; never false before the clock reads the
    /// deadline. A deadline already past makes one wait that does not block.
    /// Never throws.
    TORQA_API bool do_timed_wait(const xtime& deadline);

private:
    void notify(bool all);
    void account_for_return(bool woken);

    void* m_admission_sem;
    void* m_wake_sem;
    void* m_counters_lock;
    std::uint32_t m_departed_count;
    std::uint32_t m_registered_count;
    std::uint32_t m_pending_wakes;
};

} // namespace detail
} // namespace torqa

#endif
