// Each thread's exit functions, run from the loader's thread-detach
// notification, and the module entry routine that sets up and tears down the
// process-wide state.
#include <torqa/exit_hooks.hpp>

#include "lock_check.hpp"
#include "slot_cleanup.hpp"

#include <windows.h>

#include <cstdint>
#include <list>
#include <new>
#include <set>
#include <utility>

namespace {

// A plain function, or a callable of torqa::on_thread_exit: `invoke` runs
// it and destroys it, or only destroys it (its `run` false), and is cleared
// once called.
struct exit_entry {
    void (*plain)();
    void (*invoke)(void* context, bool run);
    void* context;
};
// Newest registration at the front.
using thread_exit_list = std::list<exit_entry>;

struct by_address {
    bool operator()(const thread_exit_list* a, const thread_exit_list* b) const
    {
        return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
    }
};

DWORD exit_list_slot = TLS_OUT_OF_INDEXES;
CRITICAL_SECTION exit_registry_lock;
// Static: built by the run time before process attach and destroyed after
// process detach, which has already destroyed the lists it names.
std::set<thread_exit_list*, by_address> exit_list_registry;

class registry_guard {
public:
    registry_guard() { EnterCriticalSection(&exit_registry_lock); }
    ~registry_guard() { LeaveCriticalSection(&exit_registry_lock); }
    registry_guard(const registry_guard&) = delete;
    registry_guard& operator=(const registry_guard&) = delete;
};

thread_exit_list* calling_threads_list()
{
    return static_cast<thread_exit_list*>(TlsGetValue(exit_list_slot));
}

// Front to back, with no lock held: a function registered meanwhile goes in
// front of the walk and is never reached.
void run(thread_exit_list& list)
{
    for (exit_entry& entry : list) {
        if (entry.plain != nullptr) {
            entry.plain();
        } else {
            std::exchange(entry.invoke, nullptr)(entry.context, true);
        }
    }
}

// Destroys a list and the callables on it that never ran: those registered
// during the run, or all of a list discarded at unload.
void destroy(const thread_exit_list* list)
{
    for (const exit_entry& entry : *list) {
        if (entry.invoke != nullptr) {
            entry.invoke(entry.context, false);
        }
    }
    delete list;
}

// The list is entered in the registry, so that process detach can destroy it
// if the thread outlives the module; on failure the thread is left as it was.
thread_exit_list* create_calling_threads_list()
{
    thread_exit_list* list;
    try {
        list = new thread_exit_list;
    } catch (...) {
        return nullptr;
    }
    if (!TlsSetValue(exit_list_slot, list)) {
        delete list;
        return nullptr;
    }
    try {
        registry_guard guard;
        exit_list_registry.insert(list);
    } catch (...) {
        delete list;
        TlsSetValue(exit_list_slot, nullptr);
        return nullptr;
    }
    return list;
}

void thread_detach()
{
    thread_exit_list* const list = calling_threads_list();
    if (list == nullptr) {
        return;
    }
    run(*list);
    // While the list still exists, so that a registration made by a late
    // cleanup finds it and creates nothing.
    torqa::detail::run_late_cleanups();
    {
        registry_guard guard;
        exit_list_registry.erase(list);
    }
    destroy(list);
    TlsSetValue(exit_list_slot, nullptr);
}

// When the process is ending, the other threads have already been killed,
// possibly inside the registry's lock: only the calling thread's own state is
// touched, and the rest is left to the OS.
void process_detach(bool process_ending)
{
    if (thread_exit_list* const list = calling_threads_list()) {
        run(*list);
        torqa::detail::run_late_cleanups();
    }
    if (process_ending) {
        return;
    }
    {
        // Entries stay: the registry's own destruction only frees its nodes.
        registry_guard guard;
        for (const thread_exit_list* list : exit_list_registry) {
            destroy(list);
        }
    }
    TlsSetValue(exit_list_slot, nullptr);
    DeleteCriticalSection(&exit_registry_lock);
    TlsFree(exit_list_slot);
    torqa::detail::free_registry_index();
}

std::int32_t register_entry(const exit_entry& entry)
{
    thread_exit_list* list = calling_threads_list();
    if (list == nullptr) {
        list = create_calling_threads_list();
        if (list == nullptr) {
            return -1;
        }
    }
    try {
        list->push_front(entry);
    } catch (...) {
        return -1;
    }
    return 0;
}

} // namespace

extern "C" std::int32_t on_thread_exit(void (*func)())
{
    // A null function would be called at thread exit and cut the walk short.
    if (func == nullptr) {
        return -1;
    }
    return register_entry(exit_entry{func, nullptr, nullptr});
}

std::int32_t torqa::detail::add_exit_callable(void (*invoke)(void* context, bool run), void* context)
{
    return register_entry(exit_entry{nullptr, invoke, context});
}

// cppcheck-suppress constParameter ; the loader's form of the entry routine
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        InitializeCriticalSection(&exit_registry_lock);
        exit_list_slot = TlsAlloc();
        torqa::detail::lock_check::module_attach();
        break;
    case DLL_THREAD_DETACH:
        // Exit functions may still lock mutexes.
        thread_detach();
        torqa::detail::lock_check::thread_detach();
        break;
    case DLL_PROCESS_DETACH:
        // A non-null `reserved` says that the process is ending; null, that
        // FreeLibrary unloads the module. The lock checks end first.
        torqa::detail::lock_check::module_detach(reserved != nullptr);
        process_detach(reserved != nullptr);
        break;
    default:
        break;
    }
    return TRUE;
}
