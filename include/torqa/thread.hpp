/// @file
/// Threads of execution and groups of them.
#ifndef TORQA_THREAD_HPP
#define TORQA_THREAD_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/function.hpp>
#include <torqa/mutex.hpp>
#include <torqa/xtime.hpp>

#include <cstdint>
#include <list>
#include <memory>

namespace torqa {

/// One thread of execution: started from a callable, or describing the
/// calling thread for comparison. Not synchronised: one object is joined,
/// compared and destroyed by one thread at a time.
class TORQA_API thread : private detail::noncopyable {
public:
    /// Describes the calling thread; only for comparison. Never throws.
    thread();

    /// Starts a new thread that runs a copy of `threadfunc` (any callable
    /// converts), and returns once the new thread holds that copy: the
    /// caller may then change or destroy its wrapper. Whatever the callable
    /// throws, and bad_function_call for an empty wrapper, ends the new
    /// thread quietly with exit code 0.
    ///
    /// Throws thread_resource_error when no thread can be started, when the
    /// start handshake's mutex or condition cannot be created, or when the
    /// new thread cannot copy the callable (it then ends at once, and this
    /// constructor waits for that). Nothing is left behind.
    explicit thread(const function0<void, std::allocator<function_base>>& threadfunc);

    /// Closes the thread's handle unless it has been joined. Never waits: a
    /// thread still running goes on running, detached.
    ~thread();

    /// True when both objects describe the same thread.
    bool operator==(const thread& other) const;
    /// True when the objects describe different threads.
    bool operator!=(const thread& other) const;

    /// Blocks without limit until the thread has ended, then closes its
    /// handle; afterwards the object is joined and the destructor closes
    /// nothing. Returns at once, doing nothing, on an object that was never
    /// started or is already joined, and when called by the very thread it
    /// describes (which would otherwise wait for itself for ever); the object
    /// can still be joined by another thread then.
    void join();

    /// Suspends the calling thread until the clock reaches `xt`, making at
    /// most five waits, so it can return a little early when the clock moves
    /// slower than the waits. A deadline already past makes one zero-length
    /// wait.
    static void sleep(const xtime& xt);

    /// Gives up the rest of the calling thread's time slice.
    static void yield();

private:
    void* m_os_handle;
    std::uint32_t m_os_thread_id;
    bool m_handle_open;
};

/// An owning collection of thread objects. All operations but destruction
/// may be called from any thread at once; they serialise on one mutex.
class TORQA_API thread_group : private detail::noncopyable {
public:
    /// An empty group. Throws thread_resource_error when its mutex cannot be
    /// created.
    thread_group();

    /// Destroys every member without joining it (running threads go on,
    /// detached). No other thread may use the group meanwhile.
    ~thread_group();

    /// Starts a thread running a copy of `threadfunc` and makes it a member;
    /// the returned object stays owned by the group. Throws as the thread
    /// constructor does, or the allocator's exception when the object or the
    /// list entry cannot be allocated; the group is then unchanged (a thread
    /// already started goes on, detached).
    thread* create_thread(const function0<void, std::allocator<function_base>>& threadfunc);

    /// Makes `thrd`, a thread object allocated alone with new, a member and
    /// gives the group its ownership. A null pointer is ignored. Adding a
    /// member again changes nothing (a debug build reports it). Throws the
    /// allocator's exception when no list entry can be allocated; the caller
    /// then still owns `thrd`.
    void add_thread(thread* thrd);

    /// Takes `thrd` off the group without destroying it; the caller owns it
    /// again. A pointer that is not a member changes nothing (a debug build
    /// reports it).
    void remove_thread(thread* thrd);

    /// Joins every member in the order they joined the group, holding the
    /// group's mutex throughout: additions and removals by other threads
    /// wait until it returns, so a member that calls them meanwhile deadlocks.
    /// Members stay listed; joining them again returns at once.
    void join_all();

private:
    std::list<thread*> m_threads;
    mutex m_list_mutex;
};

} // namespace torqa

#endif
