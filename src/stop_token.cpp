// The stop state. m_lock guards the callback list and the running callback;
// the flag is also read without it. The stopped event is set, never reset,
// by the request, before any callback runs, so that sleepers wake at once.
// The semaphore wakes a stop_callback destructor that waits for its callback
// to return on the requesting thread; at most one waits at a time, since
// callbacks run one at a time.
#include "checked_calls.hpp"
#include "stop_event.hpp"
#include "timed_wait.hpp"

#include <torqa/exceptions.hpp>
#include <torqa/stop_token.hpp>

#include <windows.h>

#include <atomic>
#include <new>
#include <utility>

namespace torqa {
namespace detail {

// Carries a stop request from its sources to tokens, sleepers and callbacks through one shared
// state. A source counts in both m_references and m_sources, a token only in the first, so the
// state can outlive its last source. request_stop() takes callbacks off the list one at a time and
// runs them without the lock, while remove() tells a listed node from a running one by its links
// and m_running. The token and source classes below only count, move or drop a pointer to the
// state; null stands for no state.
class stop_state : private noncopyable {
public:
    // Throws thread_resource_error when either OS object cannot be made.
    stop_state()
        : m_stopped_event(CreateEventA(nullptr, TRUE, FALSE, nullptr))
        , m_callback_returned(CreateSemaphoreA(nullptr, 0, 1, nullptr))
    {
        // A constructor that throws gets no destructor call, so whichever handle was made is
        // closed here. The lock is not initialised yet and needs no undoing.
        if (m_stopped_event == nullptr || m_callback_returned == nullptr) {
            close_objects();
            throw thread_resource_error();
        }
        InitializeCriticalSection(&m_lock);
    }

    ~stop_state()
    {
        DeleteCriticalSection(&m_lock);
        close_objects();
    }

    // The first reference is the creating source's.
    void acquire(bool source) noexcept
    {
        // Relaxed is enough: the caller already has a reference to go by, so the count cannot
        // reach zero meanwhile.
        m_references.fetch_add(1, std::memory_order_relaxed);
        if (source) {
            m_sources.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // True when that was the last reference.
    bool release(bool source) noexcept
    {
        // The source count drops first, since once the reference is gone another thread may delete
        // the state. With one source and one token the counts are 2 and 1; the source leaves 1 and
        // 0 and gets false, then the token gets true and must delete.
        if (source) {
            m_sources.fetch_sub(1, std::memory_order_release);
        }
        return m_references.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

    bool stop_requested() const noexcept { return m_stopped.load(); }
    bool stop_possible() const noexcept { return stop_requested() || m_sources.load(std::memory_order_acquire) > 0; }

    bool request_stop() noexcept
    {
        EnterCriticalSection(&m_lock);
        if (m_stopped.load(std::memory_order_relaxed)) {
            LeaveCriticalSection(&m_lock);
            return false;
        }
        // Set under the lock, so that add() either has its node in the list before the loop below
        // or sees the flag and refuses; no callback falls in between.
        m_stopped.store(true);
        // The flag comes before the callbacks' notifications, which may read
        // a condition's waiter count without a lock: see condition.hpp.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        m_requester = GetCurrentThreadId();
        const BOOL set = SetEvent(m_stopped_event);
        TORQA_ASSERT(set);
        // Read afresh from m_first each time, since remove() may have taken out other nodes while
        // the lock was free. Callbacks run in the order they were added.
        while (m_first != nullptr) {
            stop_callback_node* const node = m_first;
            unlink(node);
            m_running = node;
            LeaveCriticalSection(&m_lock);
            // Run without the lock, so that a callback may wait for a thread that itself needs the
            // lock. The callback may destroy its own node, which is therefore not touched
            // afterwards.
            node->m_run(node);
            EnterCriticalSection(&m_lock);
            m_running = nullptr;
            // Released only for a destructor that has announced itself: a count left over would
            // let a later one return while its callback still runs.
            if (m_destructor_waits) {
                m_destructor_waits = false;
                release_semaphore(m_callback_returned, 1);
            }
        }
        LeaveCriticalSection(&m_lock);
        return true;
    }

    bool add(stop_callback_node* node) noexcept
    {
        EnterCriticalSection(&m_lock);
        // A refused node keeps its links as they were. remove() still reads m_previous, so it must
        // be null from the start.
        const bool added = !m_stopped.load(std::memory_order_relaxed);
        if (added) {
            node->m_previous = m_last;
            node->m_next = nullptr;
            (m_last == nullptr ? m_first : m_last->m_next) = node;
            m_last = node;
        }
        LeaveCriticalSection(&m_lock);
        return added;
    }

    void remove(stop_callback_node* node) noexcept
    {
        EnterCriticalSection(&m_lock);
        // With A and B listed, B is known by its previous link and A, which has none, by being
        // m_first.
        if (node->m_previous != nullptr || m_first == node) {
            unlink(node);
            LeaveCriticalSection(&m_lock);
            return;
        }
        if (m_running != node) {
            // Already run, or never registered.
            LeaveCriticalSection(&m_lock);
            return;
        }
        // Waiting here would never end, since this same thread releases the semaphore only after
        // the callback has returned.
        if (m_requester == GetCurrentThreadId()) {
            // Inside its own callback, which the request no longer touches.
            LeaveCriticalSection(&m_lock);
            return;
        }
        // Set in the same hold of the lock that saw the node running, so the requester cannot miss
        // it. If it releases before the wait below begins, the semaphore keeps the count.
        m_destructor_waits = true;
        LeaveCriticalSection(&m_lock);
        wait_for(m_callback_returned);
    }

    HANDLE event() const noexcept { return m_stopped_event; }

    bool wait(const xtime& deadline) const noexcept
    {
        return wait_until(deadline, [this](std::uint32_t interval) {
                   return wait_at_most(m_stopped_event, interval);
               }) == WAIT_OBJECT_0;
    }

private:
    void close_objects() noexcept
    {
        for (HANDLE created : {m_stopped_event, m_callback_returned}) {
            if (created != nullptr) {
                close_handle(created);
            }
        }
    }

    void unlink(stop_callback_node* node) noexcept
    {
        (node->m_previous == nullptr ? m_first : node->m_previous->m_next) = node->m_next;
        (node->m_next == nullptr ? m_last : node->m_next->m_previous) = node->m_previous;
        // Null links mark the node as out of the list, which remove() relies on while its callback
        // runs.
        node->m_previous = nullptr;
        node->m_next = nullptr;
    }

    std::atomic<long> m_references{1};
    std::atomic<long> m_sources{1};
    std::atomic<bool> m_stopped{false};
    HANDLE m_stopped_event;
    HANDLE m_callback_returned;
    CRITICAL_SECTION m_lock{};
    stop_callback_node* m_first = nullptr;
    stop_callback_node* m_last = nullptr;
    // Compared by address only; the node may already be destroyed by its own callback.
    stop_callback_node* m_running = nullptr;
    DWORD m_requester = 0;
    bool m_destructor_waits = false;
};

namespace {

// Every failure to make a state is the library's own error.
stop_state* new_stop_state()
{
    // Only a failed allocation needs translating; the constructor's own thread_resource_error
    // passes through.
    try {
        return new stop_state();
    } catch (const std::bad_alloc&) {
        throw thread_resource_error();
    }
}

void release(stop_state* state, bool source) noexcept
{
    if (state != nullptr && state->release(source)) {
        delete state;
    }
}

void acquire(stop_state* state, bool source) noexcept
{
    if (state != nullptr) {
        state->acquire(source);
    }
}

} // namespace

// Unlike the helper above, this needs a state that is not null.
void stop_state_acquire(stop_state* state) noexcept
{
    state->acquire(false);
}

void stop_state_release(stop_state* state) noexcept
{
    release(state, false);
}

bool stop_state_register(stop_state* state, stop_callback_node* node) noexcept
{
    return state->add(node);
}

void stop_state_unregister(stop_state* state, stop_callback_node* node) noexcept
{
    state->remove(node);
}

HANDLE stop_event(const stop_token& token) noexcept
{
    const stop_state* const state = stop_access::state_of(token);
    return state == nullptr ? nullptr : state->event();
}

bool stop_wait(const stop_token& token, const xtime& deadline) noexcept
{
    stop_state* const state = stop_access::state_of(token);
    if (state == nullptr) {
        // Nothing can end this wait early, so each pass just sleeps and reports a timeout.
        wait_until(deadline, [](std::uint32_t interval) -> DWORD {
            Sleep(interval);
            return WAIT_TIMEOUT;
        });
        return false;
    }
    return state->wait(deadline);
}

} // namespace detail

stop_token::stop_token() noexcept
    : m_state(nullptr)
{
}

stop_token::stop_token(detail::stop_state* state) noexcept
    : m_state(state)
{
    detail::acquire(m_state, false);
}

stop_token::stop_token(const stop_token& other) noexcept
    : stop_token(other.m_state)
{
}

stop_token::stop_token(stop_token&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
{
}

stop_token::~stop_token()
{
    detail::release(m_state, false);
}

stop_token& stop_token::operator=(const stop_token& other) noexcept
{
    // The copy takes its reference before the old one is dropped, so self-assignment cannot free
    // the state. The temporary leaves with the old state and releases it.
    stop_token(other).swap(*this);
    return *this;
}

stop_token& stop_token::operator=(stop_token&& other) noexcept
{
    if (this != &other) {
        // If this holds A and other holds B, other becomes null, this takes B, and only then does
        // A lose a reference. B's count does not change.
        detail::release(std::exchange(m_state, std::exchange(other.m_state, nullptr)), false);
    }
    return *this;
}

bool stop_token::stop_requested() const noexcept
{
    return m_state != nullptr && m_state->stop_requested();
}

bool stop_token::stop_possible() const noexcept
{
    return m_state != nullptr && m_state->stop_possible();
}

stop_source::stop_source()
    : m_state(detail::new_stop_state())
{
}

stop_source::stop_source(nostopstate_t) noexcept
    : m_state(nullptr)
{
}

stop_source::stop_source(const stop_source& other) noexcept
    : m_state(other.m_state)
{
    detail::acquire(m_state, true);
}

stop_source::stop_source(stop_source&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr))
{
}

stop_source::~stop_source()
{
    detail::release(m_state, true);
}

stop_source& stop_source::operator=(const stop_source& other) noexcept
{
    stop_source(other).swap(*this);
    return *this;
}

stop_source& stop_source::operator=(stop_source&& other) noexcept
{
    if (this != &other) {
        detail::release(std::exchange(m_state, std::exchange(other.m_state, nullptr)), true);
    }
    return *this;
}

bool stop_source::request_stop() noexcept
{
    return m_state != nullptr && m_state->request_stop();
}

bool stop_source::stop_requested() const noexcept
{
    return m_state != nullptr && m_state->stop_requested();
}

bool stop_source::stop_possible() const noexcept
{
    // This source is itself counted in the state, so having one is enough.
    return m_state != nullptr;
}

stop_token stop_source::get_token() const noexcept
{
    return stop_token(m_state);
}

} // namespace torqa
