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

#include "lock_site.hpp"

#include <cstdint>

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

    // Whether the OS object was had, and whether that was a further level of
    // a recursive kind that this thread holds already, which changes nothing.
    void done(bool acquired, bool nested_level = false);

    // For a blocking lock of a recursive kind: the record cannot tell whether
    // the thread holds the mutex already, and only the OS object can. The
    // caller then makes one attempt that never blocks and, unless it had a
    // further level, calls check_fresh() before it blocks or is done.
    bool unsure() const;
    void check_fresh();

private:
    enum class state { unchecked, unsure, nested, relock, fresh };

    thread_record* m_record;
    const void* m_mutex;
    attempt m_how;
    bool m_shared;
    state m_state;
    // Where it is made: set once the record is known.
    site m_site;
};

// The calling thread gives up its hold of `mutex` (its last level, for a
// recursive kind).
void releasing(const void* mutex);

// The re-take of a condition wait: one hold throughout, so it is not a
// relock, but it blocks while the mutexes taken after it are held, and is
// checked against those; the wait for the mutex is known meanwhile.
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

// The name thread::set_name() gave thread `id`, for the reports.
void name_thread(unsigned long id, const char* name);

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
    void done(bool, bool = false) {}
    bool unsure() const { return false; }
    void check_fresh() {}
};

inline void releasing(const void*) {}

class reacquisition {
public:
    explicit reacquisition(const void*) {}
    reacquisition(const reacquisition&) = delete;
    reacquisition& operator=(const reacquisition&) = delete;
};

inline void destroying(const void*) {}
inline void name_thread(unsigned long, const char*) {}
inline void module_attach() {}
inline void thread_detach() {}
inline void module_detach(bool) {}

#endif

// One acquisition through `acquire`, which returns whether the OS object was
// had; returns the same. A recursive kind gives its depth, which after the
// acquisition tells a further level of the thread's own hold.
template <class Acquire>
bool acquire_checked(const void* mutex, kind k, attempt how, Acquire acquire, const std::uint32_t* depth = nullptr)
{
    acquisition check(mutex, k, how);
    const bool had = acquire();
    check.done(had, had && depth != nullptr && *depth > 1);
    return had;
}

// What one attempt at a recursive kind that never blocks had.
enum class level { none, first, nested };

// A blocking lock of a recursive kind. A further level never blocks, so it
// is never checked, whatever the thread's record lists: where the record
// cannot tell, `attempt_first` makes one attempt that never blocks, and
// `acquire` blocks only when that had nothing.
template <class Attempt, class Acquire>
void acquire_recursive(const void* mutex, Attempt attempt_first, Acquire acquire)
{
    acquisition check(mutex, kind::recursive, attempt::blocking);
    if (check.unsure()) {
        const level had = attempt_first();
        if (had == level::nested) {
            return;
        }
        check.check_fresh();
        if (had == level::first) {
            check.done(true);
            return;
        }
    }
    check.done(acquire());
}

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif
