#include <torqa/tss.hpp>

#include <torqa/exceptions.hpp>
#include <torqa/exit_hooks.hpp>
#include <torqa/once.hpp>

#include "assert.hpp"
#include "slot_cleanup.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

namespace torqa {
namespace detail {
namespace {

using cleanup_record = std::pair<void (*)(void*), void*>;
// Keyed by slot index, so that a record outlives the slot object that made it.
using handler_map = std::map<std::int32_t, cleanup_record>;

// Each thread's slot of key holds that thread's registry, or null. Written
// once, under key_once_flag. Read without it by the cleanup runs and at
// unload: a thread that has a registry allocated it after the key on its own
// thread, and one that has none finds none whichever value it reads.
std::atomic<DWORD> key{TLS_OUT_OF_INDEXES};
std::int32_t key_once_flag = 0;

// How many walks a cleanup run makes at most, as POSIX bounds its destructor
// iterations (PTHREAD_DESTRUCTOR_ITERATIONS is 4): a cleanup that always
// stores again still lets its thread end.
constexpr int cleanup_walks = 4;

void allocate_key()
{
    key.store(TlsAlloc(), std::memory_order_relaxed);
    TORQA_ASSERT(key != 0xFFFFFFFF);
}

// The calling thread's registry if it has one; never creates it.
handler_map* existing_handlers()
{
    call_once(&allocate_key, key_once_flag);
    return static_cast<handler_map*>(TlsGetValue(key.load(std::memory_order_relaxed)));
}

// One walk in ascending index order; returns whether it cleaned anything up.
// Records are never erased while the thread lives, so the walk's iterator
// stays valid, and one inserted by a cleanup above the current index is
// still reached. The slot lets go of a value before its cleanup runs: the
// record forgets it, and so does the slot itself if it still holds it (its
// index may meanwhile be another slot object's, holding another value).
// Storing into the slot from the cleanup then cleans nothing up.
bool clean_up_once(handler_map& handlers)
{
    bool cleaned = false;
    for (handler_map::iterator it = handlers.begin(); it != handlers.end(); ++it) {
        const cleanup_record record = it->second;
        if (record.second == nullptr) {
            continue;
        }
        it->second.second = nullptr;
        const DWORD slot_index = DWORD(it->first);
        if (TlsGetValue(slot_index) == record.second) {
            const BOOL res = TlsSetValue(slot_index, nullptr);
            TORQA_ASSERT(res);
        }
        record.first(record.second);
        cleaned = true;
    }
    return cleaned;
}

// The thread's cleanup run: walks until a walk finds nothing left, at most
// cleanup_walks times, then releases the registry; a value still stored
// after the last walk is not cleaned up. The registry leaves the thread's
// storage before it is freed, so that a slot store made afterwards (by an
// exit function that runs later) makes a new one, for the late run, which
// `late` is.
void clean_up_thread(bool late)
{
    const DWORD index = key.load(std::memory_order_relaxed);
    if (index == TLS_OUT_OF_INDEXES) {
        return;
    }
    handler_map* const handlers = static_cast<handler_map*>(TlsGetValue(index));
    if (handlers == nullptr) {
        return;
    }
    int walks = 0;
    while (walks < cleanup_walks && clean_up_once(*handlers)) {
        ++walks;
    }
    // A registry that cannot leave the storage stays for the late run, which
    // would otherwise walk it again once freed; nothing reads it after that.
    if (TlsSetValue(index, nullptr) || late) {
        delete handlers;
    }
}

void run_cleanups()
{
    clean_up_thread(false);
}

// A registry that cannot be stored, or whose cleanup run cannot be
// registered, is released again: it could never be found, or never run.
handler_map* current_handlers()
{
    if (handler_map* const handlers = existing_handlers()) {
        return handlers;
    }
    handler_map* handlers;
    try {
        handlers = new handler_map;
    } catch (...) {
        return nullptr;
    }
    {
        const BOOL res = TlsSetValue(key.load(std::memory_order_relaxed), handlers);
        TORQA_ASSERT(res);
        if (!res) {
            delete handlers;
            return nullptr;
        }
    }
    {
        const std::int32_t res = on_thread_exit(&run_cleanups);
        TORQA_ASSERT(res == 0);
        if (res != 0) {
            TlsSetValue(key.load(std::memory_order_relaxed), nullptr);
            delete handlers;
            return nullptr;
        }
    }
    return handlers;
}

// Storing null takes the value back from the cleanup: the thread's record
// for this index forgets the value the slot held, if it recorded that one.
// A record left by an earlier slot object with the same index (whose value
// this slot never held) stays. No registry is created for this.
bool clear_slot(DWORD slot_index)
{
    void* const held = TlsGetValue(slot_index);
    if (!TlsSetValue(slot_index, nullptr)) {
        return false;
    }
    if (held == nullptr) {
        return true;
    }
    if (handler_map* const handlers = existing_handlers()) {
        const handler_map::iterator record = handlers->find(std::int32_t(slot_index));
        if (record != handlers->end() && record->second.second == held) {
            record->second.second = nullptr;
        }
    }
    return true;
}

} // namespace

void run_late_cleanups()
{
    clean_up_thread(true);
}

void free_registry_index()
{
    const DWORD index = key.load(std::memory_order_relaxed);
    if (index != TLS_OUT_OF_INDEXES) {
        const BOOL res = TlsFree(index);
        TORQA_ASSERT(res);
    }
}

tss::tss(void (*cleanup)(void*))
    : m_slot_index(TlsAlloc())
    , m_cleanup_fn(cleanup)
{
    if (m_slot_index == TLS_OUT_OF_INDEXES) {
        throw thread_resource_error();
    }
}

tss::~tss()
{
    const BOOL res = TlsFree(m_slot_index);
    TORQA_ASSERT(res);
}

void* tss::get() const
{
    return TlsGetValue(m_slot_index);
}

bool tss::set(void* value)
{
    if (m_cleanup_fn == nullptr) {
        return TlsSetValue(m_slot_index, value) != 0;
    }
    if (value == nullptr) {
        return clear_slot(m_slot_index);
    }
    handler_map* const handlers = current_handlers();
    TORQA_ASSERT(handlers);
    if (handlers == nullptr) {
        return false;
    }
    const std::int32_t index = std::int32_t(m_slot_index);
    // The record is written before the slot; if the slot cannot be written,
    // the record goes back to what it was, so that the cleanup never gets a
    // value that the caller still owns. It is not erased: that could pull it
    // from under a cleanup walk in progress.
    cleanup_record previous(nullptr, nullptr);
    handler_map::iterator record = handlers->find(index);
    if (record == handlers->end()) {
        try {
            record = handlers->emplace(index, previous).first;
        } catch (...) {
            return false;
        }
    } else {
        previous = record->second;
    }
    record->second = cleanup_record(m_cleanup_fn, value);
    if (!TlsSetValue(m_slot_index, value)) {
        record->second = previous;
        return false;
    }
    return true;
}

} // namespace detail
} // namespace torqa
