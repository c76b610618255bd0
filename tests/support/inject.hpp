// Fault injection against the real torqa.dll: a test replaces, for one scope,
// any function that the DLL imports (kernel calls, the run time's _assert and
// _beginthreadex, the C++ run time's allocation operator) by patching the
// DLL's import address table. Nothing in the product knows about it.
//
// Patches are process-wide. Install and remove them on the test's main
// thread while no other thread can be inside the patched call.
#ifndef TORQA_TESTS_SUPPORT_INJECT_HPP
#define TORQA_TESTS_SUPPORT_INJECT_HPP

#include <torqa/xtime.hpp>

#include <windows.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The file name of the DLL under test: torqad.dll in the debug configuration.
#ifndef TORQA_DLL_NAME
#define TORQA_DLL_NAME "torqa.dll"
#endif

namespace torqa_test {

// Replaces one import of a module for the lifetime of the object.
class import_patch {
public:
    // Throws std::runtime_error if `module` does not import `name`.
    import_patch(const char* name, void* replacement, const char* module = TORQA_DLL_NAME);
    ~import_patch();
    import_patch(const import_patch&) = delete;
    import_patch& operator=(const import_patch&) = delete;

    void* original() const { return m_original; }
    // Leaves the replacement in place when the patch ends: for a module that
    // the test unloads while it is patched.
    void keep() { m_slot = nullptr; }

private:
    void** m_slot;
    void* m_original;
};

// Whether `module` imports `name` at all.
bool imports(const char* name, const char* module = TORQA_DLL_NAME);

// The names of every function that `module` imports by name.
std::vector<std::string> imported_names(const char* module = TORQA_DLL_NAME);

template <class Signature, class Tag> class hook;

// Shared body of the hooks of both calling conventions (one on x64): one active hook per
// (signature, tag) pair, a behaviour and a call count.
template <class Derived, class Pointer, class R, class... A> class hook_base {
public:
    using behaviour_type = std::function<R(A...)>;

    // Calls of the import are counted and answered by `behaviour`, which may
    // call original() to pass the call on.
    hook_base(const char* name, behaviour_type behaviour, const char* module)
        : m_behaviour(std::move(behaviour))
        , m_patch(name, reinterpret_cast<void*>(&Derived::thunk), module)
    {
        s_active = this;
    }
    ~hook_base() { s_active = nullptr; }

    Pointer original() const { return reinterpret_cast<Pointer>(m_patch.original()); }
    long calls() const { return InterlockedCompareExchange(const_cast<LONG*>(&m_calls), 0, 0); }

protected:
    static R dispatch(A... args)
    {
        InterlockedIncrement(&s_active->m_calls);
        return s_active->m_behaviour(args...);
    }

private:
    static inline hook_base* s_active = nullptr;
    behaviour_type m_behaviour;
    LONG m_calls = 0;
    import_patch m_patch;
};

template <class R, class... A, class Tag>
class hook<R(__stdcall*)(A...), Tag> : public hook_base<hook<R(__stdcall*)(A...), Tag>, R(__stdcall*)(A...), R, A...> {
    using base = hook_base<hook, R(__stdcall*)(A...), R, A...>;
    friend base;

public:
    hook(const char* name, typename base::behaviour_type behaviour, const char* module = TORQA_DLL_NAME)
        : base(name, std::move(behaviour), module)
    {
    }

private:
    static R __stdcall thunk(A... args) { return base::dispatch(args...); }
};

// x64 has a single calling convention: __stdcall and __cdecl name the same
// function type there, so the specialisation above covers every import.
#ifndef _WIN64
template <class R, class... A, class Tag>
class hook<R(__cdecl*)(A...), Tag> : public hook_base<hook<R(__cdecl*)(A...), Tag>, R(__cdecl*)(A...), R, A...> {
    using base = hook_base<hook, R(__cdecl*)(A...), R, A...>;
    friend base;

public:
    hook(const char* name, typename base::behaviour_type behaviour, const char* module = TORQA_DLL_NAME)
        : base(name, std::move(behaviour), module)
    {
    }

private:
    static R __cdecl thunk(A... args) { return base::dispatch(args...); }
};
#endif

// The hook type for a Win32 or run-time function, each with its own state:
//   TORQA_HOOK(CreateMutexA) h("CreateMutexA", [](auto...) -> HANDLE { return nullptr; });
#define TORQA_HOOK(function) ::torqa_test::hook<decltype(&::function), struct torqa_hook_tag_##function>

// The behaviour that passes every call on, for hooks that only count.
template <class Hook> auto pass_through(const Hook& h)
{
    return [&h](auto... args) { return h.original()(args...); };
}

// One debug assertion reported by the library.
struct assertion {
    std::string expression;
    std::string file;
    unsigned line;
};

// Records every assertion the library reports, on any thread, and returns
// from the handler so the operation goes on.
class assertion_recorder {
public:
    explicit assertion_recorder(const char* module = TORQA_DLL_NAME);
    ~assertion_recorder();
    assertion_recorder(const assertion_recorder&) = delete;
    assertion_recorder& operator=(const assertion_recorder&) = delete;

    std::vector<assertion> recorded() const;
    // Expression texts in the order reported.
    std::vector<std::string> expressions() const;
    void clear();

private:
    static void __cdecl on_assert(const char* expression, const char* file, unsigned line);
    static assertion_recorder* s_active;
    mutable CRITICAL_SECTION m_lock;
    std::vector<assertion> m_recorded;
    import_patch m_patch;
};

// Drives the clock that the library reads: every reading returns the set
// time, then advances it by the step.
class driven_clock {
public:
    explicit driven_clock(const torqa::xtime& start, long long step_ns = 0, const char* module = TORQA_DLL_NAME);
    ~driven_clock();
    driven_clock(const driven_clock&) = delete;
    driven_clock& operator=(const driven_clock&) = delete;

    void set(const torqa::xtime& now);
    void set_step(long long step_ns);
    torqa::xtime now() const;
    long readings() const;

private:
    static void __stdcall on_read(FILETIME* ft);
    static driven_clock* s_active;
    mutable CRITICAL_SECTION m_lock;
    unsigned long long m_ticks;
    long long m_step_ticks;
    long m_readings = 0;
    import_patch m_patch;
};

// Makes the library's throwing allocation operator throw std::bad_alloc for
// the calls `fail` selects (given the 0-based index of the call and the
// requested size); other calls allocate as usual.
class allocation_failure {
public:
    using selector = std::function<bool(long index, std::size_t size)>;
    explicit allocation_failure(selector fail, const char* module = TORQA_DLL_NAME);
    // Fails every allocation of torqa.dll.
    allocation_failure();
    ~allocation_failure();
    allocation_failure(const allocation_failure&) = delete;
    allocation_failure& operator=(const allocation_failure&) = delete;

    long calls() const;
    long failures() const;

private:
    static void* __cdecl on_new(std::size_t size);
    static allocation_failure* s_active;
    selector m_fail;
    LONG m_calls = 0;
    LONG m_failures = 0;
    import_patch m_patch;
};

// Keeps account of the blocks that a module allocates with its throwing
// allocation operator and frees with its deallocation operators, from any
// thread: what is still live and what was freed without being live (freed
// twice, or never allocated while recording).
class allocation_ledger {
public:
    explicit allocation_ledger(const char* module = TORQA_DLL_NAME);
    ~allocation_ledger();
    allocation_ledger(const allocation_ledger&) = delete;
    allocation_ledger& operator=(const allocation_ledger&) = delete;

    long allocations() const;
    long live() const;
    long unknown_frees() const;
    // For a module that the test unloads while recording: the module's own
    // tear-down is still recorded, and nothing is restored afterwards.
    void keep_after_unload();

private:
    static void* __cdecl on_new(std::size_t size);
    static void __cdecl on_delete(void* block);
    static void __cdecl on_sized_delete(void* block, std::size_t size);
    void forget(void* block);
    static allocation_ledger* s_active;
    mutable CRITICAL_SECTION m_lock;
    std::set<void*> m_live;
    long m_allocations = 0;
    long m_unknown_frees = 0;
    std::vector<std::unique_ptr<import_patch>> m_patches;
    void* (*m_new)(std::size_t) = nullptr;
    void (*m_delete)(void*) = nullptr;
    void (*m_sized_delete)(void*, std::size_t) = nullptr;
};

// The classes of resource calls that torqa.dll makes through its imports,
// each of which a resource_account can fail.
enum class resource_call {
    allocation,   // the throwing allocation operators, single and array
    kernel_mutex, // CreateMutexA of an unnamed mutex
    named_guard,  // CreateMutexA of a named mutex
    semaphore,    // CreateSemaphoreA
    tls_index,    // TlsAlloc
    tls_store,    // TlsSetValue
    thread_start, // _beginthreadex
    name_storage, // the C++ run time's calls that build a name's storage
    event,        // CreateEventA
    handle_copy,  // DuplicateHandle
};

inline constexpr resource_call every_resource_call[] = {
    resource_call::allocation, resource_call::kernel_mutex, resource_call::named_guard,  resource_call::semaphore,
    resource_call::tls_index,  resource_call::tls_store,    resource_call::thread_start, resource_call::name_storage,
    resource_call::event,      resource_call::handle_copy,
};

const char* name_of(resource_call which);

// Keeps account, from any thread, of what a module acquires and releases
// through its import table while the account exists: the handles of its
// kernel mutexes, semaphores, events and threads against CloseHandle, the
// blocks of its allocation operators, of the C run time and of the process
// heap against their releases, and its TLS indices against TlsFree. It can also fail one call: after
// fail_nth(c, n) and fail_from_here(), the n-th call of class c (counted from
// 1) fails as the call does when the OS or the heap is exhausted: the
// allocation operator and str() throw std::bad_alloc, a stream's insertion
// sets badbit, creations return null (_beginthreadex 0), TlsAlloc
// TLS_OUT_OF_INDEXES and TlsSetValue FALSE.
class resource_account {
public:
    explicit resource_account(const char* module = TORQA_DLL_NAME);
    ~resource_account();
    resource_account(const resource_account&) = delete;
    resource_account& operator=(const resource_account&) = delete;

    // Chooses the call to fail, not yet armed; n = 0 chooses none. Counts
    // of every class start again from 0.
    void fail_nth(resource_call which, long n);
    // Arms the chosen failure: calls of its class count towards n from here.
    void fail_from_here();
    // Disarms it; calls go on being counted and recorded.
    void stop_failing();
    // Whether the chosen call was reached, and failed, since fail_nth.
    bool failure_reached() const;
    // Calls of a class since fail_nth or fail_from_here, armed or not.
    long calls(resource_call which) const;
    // Counts a call that the test makes for the module, such as the heap copy
    // of a callable that the application's own instance of a header template
    // allocates, and tells whether it is the call chosen to fail.
    bool counts_as_failing(resource_call which) { return fails(which); }

    // Records a block that the test allocated and hands to the module, which
    // is to free it.
    void hand_over(const void* block);

    // What is held and what was released without being held, since the
    // account began or was last cleared: empty when everything balances.
    std::string imbalance() const;
    // Forgets every record, for a fresh balance.
    void clear();
    // The imports it has replaced.
    const std::vector<std::string>& patched() const { return m_patched; }
    // Waits until every thread started through _beginthreadex since the last
    // clear() has ended; false if that takes longer than `ms`.
    bool threads_ended(DWORD ms) const;

private:
    struct thunks;
    bool fails(resource_call which);
    void held(const char* kind, const void* object);
    void released(const char* kind, const void* object);
    void started(HANDLE thread);
    template <class F> F patch(const char* name, F replacement);

    static resource_account* s_active;
    mutable CRITICAL_SECTION m_lock;
    const char* m_module;
    std::set<std::pair<std::string, const void*>> m_held;
    std::vector<std::string> m_unheld_releases;
    std::vector<HANDLE> m_threads;
    LONG m_calls[sizeof every_resource_call / sizeof every_resource_call[0]] = {};
    volatile LONG m_armed = 0;
    volatile LONG m_reached = 0;
    resource_call m_fail_class = resource_call::allocation;
    long m_fail_n = 0;
    std::vector<std::string> m_patched;
    std::vector<std::unique_ptr<import_patch>> m_patches;
};

// Runs `body` on a new thread of the OS's own (not a torqa thread) and waits
// up to `timeout_ms` for the thread to have ended, its thread-detach
// notifications included. Returns false if it did not end in time (the
// thread keeps its own copy of `body`).
bool run_on_new_thread(std::function<void()> body, DWORD timeout_ms = 30000);

// Runs each body on a new OS thread of its own, all released together once
// every thread has started, and waits up to `timeout_ms` for all of them to
// have ended. Returns false if they did not end in time.
bool run_together(std::vector<std::function<void()>> bodies, DWORD timeout_ms = 60000);

// An xtime `ms` milliseconds from the real clock's present.
torqa::xtime from_now(long long ms);
// Conversions between xtime and the FILETIME count of 100 ns ticks since 1601.
unsigned long long to_ticks(const torqa::xtime& t);
torqa::xtime from_ticks(unsigned long long ticks);

} // namespace torqa_test

#endif
