// The reader-writer core. The word: bit 0 says a writer holds the lock, bit
// 1 that threads are queued (or one is deciding under the gate), and the
// rest counts the readers that hold it. While bit 1 is clear, locks and
// releases that need no queue change the word by one interlocked operation
// each; while it is set, their fast forms fail and only holders of the gate
// change the word, so the gate's holder sees every change. Queued threads
// are admitted under the gate by the release that ends the phase before
// theirs, which counts them into the word and then hands out their units.
// Readers queue on two semaphores in turn, one per admission: a reader
// admitted but not yet blocked in the kernel keeps its unit on the one it
// queued on, where a reader queued behind the next writer cannot take it.
#include <torqa/shared_mutex.hpp>

#include "lock_check.hpp"
#include "mutex_os.hpp"
#include "semaphores.hpp"

#include <windows.h>

namespace torqa {
namespace detail {

namespace {

namespace check = lock_check;

constexpr std::uint32_t writer_bit = 1;
constexpr std::uint32_t queued_bit = 2;
constexpr std::uint32_t reader_unit = 4;

constexpr std::size_t writers = 2;
constexpr std::size_t semaphore_count = 3;

} // namespace

shared_core::shared_core()
    : m_state(0)
    , m_readers_queued(0)
    , m_writers_queued(0)
    , m_writers_spinning(0)
    , m_writer_grants(0)
    , m_reader_turn(0)
    , m_gate(nullptr)
    , m_semaphores{}
{
    m_gate = create_gate_and_semaphores(m_semaphores, semaphore_count);
}

shared_core::~shared_core()
{
    check::destroying(this);
    destroy_critical_section(m_gate);
    close_semaphores(m_semaphores, semaphore_count);
}

void shared_core::lock()
{
    check::acquire_checked(this, check::kind::plain, check::attempt::blocking,
                           [this] { return try_exclusive() || spin_exclusive() || wait_exclusive(nullptr); });
}

bool shared_core::try_lock()
{
    return check::acquire_checked(this, check::kind::plain, check::attempt::trying, [this] { return try_exclusive(); });
}

bool shared_core::lock_until(const xtime& deadline)
{
    return check::acquire_checked(this, check::kind::plain, check::attempt::timed, [&] {
        return try_exclusive() || spin_exclusive(&deadline) || wait_exclusive(&deadline);
    });
}

void shared_core::unlock()
{
    check::releasing(this);
    release_exclusive();
}

void shared_core::lock_shared()
{
    check::acquire_checked(this, check::kind::shared, check::attempt::blocking,
                           [this] { return try_shared() || spin_shared() || wait_shared(nullptr); });
}

bool shared_core::try_lock_shared()
{
    return check::acquire_checked(this, check::kind::shared, check::attempt::trying, [this] { return try_shared(); });
}

bool shared_core::lock_shared_until(const xtime& deadline)
{
    return check::acquire_checked(this, check::kind::shared, check::attempt::timed,
                                  [&] { return try_shared() || spin_shared(&deadline) || wait_shared(&deadline); });
}

void shared_core::unlock_shared()
{
    check::releasing(this);
    release_shared();
}

bool shared_core::lock_unless_stopped(const xtime* deadline, const stop_token& token)
{
    return check::acquire_checked(this, check::kind::plain, check::attempt::timed, [&] {
        return try_exclusive() ||
               (!token.stop_requested() && (spin_exclusive(deadline) || wait_exclusive(deadline, stop_event(token))));
    });
}

bool shared_core::lock_shared_unless_stopped(const xtime* deadline, const stop_token& token)
{
    return check::acquire_checked(this, check::kind::shared, check::attempt::timed, [&] {
        return try_shared() ||
               (!token.stop_requested() && (spin_shared(deadline) || wait_shared(deadline, stop_event(token))));
    });
}

void shared_core::unlock_for_wait()
{
    release_exclusive();
}

void shared_core::relock_after_wait()
{
    const check::reacquisition retake(this);
    if (!try_exclusive() && !spin_exclusive()) {
        wait_exclusive(nullptr);
    }
}

bool shared_core::try_exclusive()
{
    std::uint32_t expected = 0;
    return m_state.compare_exchange_strong(expected, writer_bit, std::memory_order_acquire, std::memory_order_relaxed);
}

bool shared_core::try_shared()
{
    std::uint32_t s = m_state.load(std::memory_order_relaxed);
    while ((s & (writer_bit | queued_bit)) == 0) {
        if (m_state.compare_exchange_weak(s, s + reader_unit, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// The spin reads the word and tries only when the lock looks free to it.
bool shared_core::spin_exclusive(const xtime* deadline)
{
    return spin_then_queue([this] { return m_state.load(std::memory_order_relaxed) == 0 && try_exclusive(); },
                           deadline);
}

bool shared_core::spin_shared(const xtime* deadline)
{
    return spin_then_queue([this] { return try_shared(); }, deadline);
}

// Under the gate: from here on only holders of the gate change the word.
std::uint32_t shared_core::mark_queued()
{
    return m_state.fetch_or(queued_bit, std::memory_order_acq_rel) | queued_bit;
}

// Under the gate: lets the fast forms back in once nobody is queued.
void shared_core::settle_queued()
{
    if (m_readers_queued == 0 && m_writers_queued == 0) {
        m_state.fetch_and(~queued_bit, std::memory_order_release);
    }
}

// Under the gate, with no writer holding: every queued reader in one phase.
// Readers that queue from now on wait on the other semaphore.
void shared_core::admit_readers()
{
    const std::uint32_t count = m_readers_queued;
    m_readers_queued = 0;
    m_state.fetch_add(count * reader_unit, std::memory_order_relaxed);
    release_semaphore(m_semaphores[m_reader_turn], count);
    m_reader_turn ^= 1;
}

// Under the gate, with nobody holding: one queued writer.
// A writer still spinning in the queue takes a grant instead of a unit, so
// that the hand-over makes no kernel call.
void shared_core::admit_writer()
{
    --m_writers_queued;
    m_state.fetch_or(writer_bit, std::memory_order_relaxed);
    if (m_writers_spinning != 0) {
        --m_writers_spinning;
        m_writer_grants.fetch_add(1, std::memory_order_release);
    } else {
        release_semaphore(m_semaphores[writers], 1);
    }
}

bool shared_core::take_grant()
{
    std::uint32_t grants = m_writer_grants.load(std::memory_order_relaxed);
    while (grants != 0) {
        if (m_writer_grants.compare_exchange_weak(grants, grants - 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// The lock is free whenever nobody holds it, as every release admits the
// next phase: a writer that finds it so takes it at once.
bool shared_core::wait_exclusive(const xtime* deadline, void* stop)
{
    {
        const section_guard gate(m_gate);
        if (mark_queued() == queued_bit) {
            m_state.store(writer_bit | queued_bit, std::memory_order_relaxed);
            settle_queued();
            return true;
        }
        ++m_writers_queued;
        ++m_writers_spinning;
    }
    // Queued: a spin for a grant, then, under the gate, a grant or a wait on
    // the semaphore; a writer stops spinning only under the gate, where every
    // admission is decided.
    if (spin_then_queue([this] { return take_grant(); }, deadline)) {
        return true;
    }
    {
        const section_guard gate(m_gate);
        if (take_grant()) {
            return true;
        }
        --m_writers_spinning;
    }
    return block(writers, deadline, stop);
}

// A reader is admitted at once unless a writer holds or is queued.
bool shared_core::wait_shared(const xtime* deadline, void* stop)
{
    std::size_t queue;
    {
        const section_guard gate(m_gate);
        if ((mark_queued() & writer_bit) == 0 && m_writers_queued == 0) {
            m_state.fetch_add(reader_unit, std::memory_order_relaxed);
            settle_queued();
            return true;
        }
        ++m_readers_queued;
        queue = m_reader_turn;
    }
    return block(queue, deadline, stop);
}

// Units are handed out under the gate, so one found there after a timeout
// or a stop is an admission of this queue, which the thread giving up takes:
// who of the queue takes which unit does not matter, only that each
// admitted thread takes one. Otherwise the thread leaves the queue; readers queued
// behind a writer that leaves may then join the read phase that kept it out.
bool shared_core::block(std::size_t queue, const xtime* deadline, void* stop)
{
    const bool writer = queue == writers;
    HANDLE semaphore = m_semaphores[queue]; // a const HANDLE would read as a pointer to const
    if (take_unit(semaphore, deadline, stop)) {
        return true;
    }
    const section_guard gate(m_gate);
    if (wait_at_most(semaphore, 0) == WAIT_OBJECT_0) {
        return true;
    }
    if (writer) {
        --m_writers_queued;
        // Readers admitted here join a read phase that an earlier admission
        // began; the readers who queue next wait where that one's units went,
        // so one of its readers not yet blocked can still lose its unit to a
        // reader queued behind the next writer and come in a phase later.
        if (m_writers_queued == 0 && m_readers_queued != 0 &&
            (m_state.load(std::memory_order_relaxed) & writer_bit) == 0) {
            admit_readers();
        }
    } else {
        --m_readers_queued;
    }
    settle_queued();
    return false;
}

// A writer's release admits the queued readers first, then a writer.
void shared_core::release_exclusive()
{
    std::uint32_t expected = writer_bit;
    if (m_state.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
        return;
    }
    const section_guard gate(m_gate);
    m_state.fetch_and(~writer_bit, std::memory_order_release);
    if (m_readers_queued != 0) {
        admit_readers();
    } else if (m_writers_queued != 0) {
        admit_writer();
    }
    settle_queued();
}

// The last reader of a phase admits a queued writer.
void shared_core::release_shared()
{
    std::uint32_t s = m_state.load(std::memory_order_relaxed);
    while ((s & queued_bit) == 0) {
        if (m_state.compare_exchange_weak(s, s - reader_unit, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
    const section_guard gate(m_gate);
    s = m_state.fetch_sub(reader_unit, std::memory_order_acq_rel) - reader_unit;
    if (s < reader_unit && m_writers_queued != 0) {
        admit_writer();
    }
    settle_queued();
}

} // namespace detail
} // namespace torqa
