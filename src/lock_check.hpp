// The debug build's check of how threads use the mutexes: a relock of a
// non-recursive kind, a mutex destroyed while held or awaited, and an
// acquisition that closes a cycle in the process-wide graph of acquisition
// orders. Findings go to the run time's assertion report and change nothing
// that the operation does. Under NDEBUG every call below is an empty inline
// function, so the primitives compile as if it were not there.
//
// The primitives call it around the OS object: an acquisition is checked
// before the object is asked for and held once it was had; a release drops
// the hold before the object is given back, so that a thread which then
// takes the mutex and destroys it never sees a hold that has ended.
#ifndef TORQA_SRC_LOCK_CHECK_HPP
#define TORQA_SRC_LOCK_CHECK_HPP

namespace torqa {
namespace detail {
namespace lock_check {

// A shared hold is one of a reader-writer mutex's readers: a relock like any
// other, but in the order graph readers never wait for readers.
enum class kind { plain, recursive, shared };
// A blocking acquisition can deadlock, so only it is reported as an
// inversion; a try or timed one gives up instead.
enum class attempt { blocking, trying, timed };

#ifndef NDEBUG

struct thread_record;

// One acquisition of a mutex by the calling thread, from the check made
// before the OS object is asked for to the hold made once it was had.
class acquisition {
public:
    acquisition(const void* mutex, kind k, attempt how);
    acquisition(const acquisition&) = delete;
    acquisition& operator=(const acquisition&) = delete;

    // Whether the OS object was had; a nested acquisition of a recursive
    // kind that this thread holds already changes nothing.
    void done(bool acquired);

private:
    enum class state { unchecked, nested, relock, fresh };

    thread_record* m_record;
    const void* m_mutex;
    attempt m_how;
    bool m_shared;
    state m_state;
};

// The calling thread gives up its hold of `mutex` (its last level, for a
// recursive kind).
void releasing(const void* mutex);

// The re-take of a condition wait: one hold throughout, so it is neither a
// relock nor a new order; only the wait for the mutex is known meanwhile.
class reacquisition {
public:
    explicit reacquisition(const void* mutex);
    ~reacquisition();
    reacquisition(const reacquisition&) = delete;
    reacquisition& operator=(const reacquisition&) = delete;

private:
    thread_record* m_record;
};

// Reports a mutex that a thread holds or waits for, and takes it out of the
// graph, so that a later mutex at its address inherits nothing.
void destroying(const void* mutex);

// From the module's entry routine.
void module_attach();
void thread_detach();
// Ends the checks before the last exit functions run: in a process that is
// ending, the other threads are gone, possibly inside the checker's lock,
// which is then left untouched, with the checker's storage, to the OS.
void module_detach(bool process_ending);

#else

class acquisition {
public:
    acquisition(const void*, kind, attempt) {}
    acquisition(const acquisition&) = delete;
    acquisition& operator=(const acquisition&) = delete;
    void done(bool) {}
};

inline void releasing(const void*) {}

class reacquisition {
public:
    explicit reacquisition(const void*) {}
    reacquisition(const reacquisition&) = delete;
    reacquisition& operator=(const reacquisition&) = delete;
};

inline void destroying(const void*) {}
inline void module_attach() {}
inline void thread_detach() {}
inline void module_detach(bool) {}

#endif

// One acquisition through `acquire`, which returns whether the OS object was
// had; returns the same.
template <class Acquire> bool acquire_checked(const void* mutex, kind k, attempt how, Acquire acquire)
{
    acquisition check(mutex, k, how);
    const bool had = acquire();
    check.done(had);
    return had;
}

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif
