/*
 * Replaces chosen functions in a loaded module's import table, so that tests can record the
 * module's calls, feed it a clock, or make a call fail. walk_imports() finds the slot the module
 * calls through, and import_patch swaps the pointer in it and puts the old one back at its end.
 * The recorders, clock, ledger and account are built on that: their replacements are plain
 * functions without an object argument, so each finds its object through a static s_active, and
 * one object of a class works at a time. Create and destroy these objects while no other thread is
 * calling the patched functions, since the patch, the lock and s_active do not change in one step.
 * The rest starts threads with bounded waits and converts between xtime and system clock ticks.
 */
#include "inject.hpp"

#include <process.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

namespace torqa_test {
namespace {

// Calls `visit(name, slot)` for each import of `module` by name, until it
// returns true; returns that import's slot, or null.
template <class Visit> void** walk_imports(const char* module, Visit visit)
{
    // This takes no reference on the module: the slot found is valid only while something else
    // keeps the module loaded.
    const HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) {
        return nullptr;
    }
    // A module's handle is the address it is loaded at, and the offsets in its headers and import
    // tables count from there.
    auto* const base = reinterpret_cast<BYTE*>(handle);
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module that imports nothing has no import directory; reading descriptors at offset 0 would
    // take the DOS header for one.
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); d->Name != 0;
         ++d) {
        // Binding overwrites the FirstThunk array with function addresses, so the names are read
        // from OriginalFirstThunk. Where a linker left that at 0, FirstThunk is the one array
        // there is.
        const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // The two arrays run in parallel: entry 3 of the names belongs to entry 3 of the slots, so
        // both pointers have to step together. A zero entry ends the names.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries a number in place of a name offset; following it as an
            // offset would read unrelated memory.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (visit(reinterpret_cast<const char*>(by_name->Name))) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// Stops at the first match. Where the module imports the same name from two DLLs, the slot of the
// earlier descriptor is the one returned.
void** find_import(const char* name, const char* module)
{
    return walk_imports(module, [name](const char* imported) { return std::strcmp(imported, name) == 0; });
}

// Puts `value` into the slot and returns what was there. Import slots usually lie in read-only
// pages, so the page is made writable for the exchange and then gets its former protection back.
void* exchange_slot(void** slot, void* value)
{
    DWORD protection;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        throw std::runtime_error("cannot unprotect an import slot");
    }
    // The exchange is atomic, so a thread calling through the slot meanwhile gets either the old
    // function or the new one, not a mixture of both.
    void* const previous = InterlockedExchangePointer(slot, value);
    // VirtualProtect fails when it has nowhere to store the former protection, so it needs this
    // variable even though nobody reads it.
    DWORD ignored;
    VirtualProtect(slot, sizeof *slot, protection, &ignored);
    return previous;
}

// The mangled name of operator new(std::size_t). The last letter encodes size_t: j is unsigned
// int, for 32-bit code, and y is unsigned long long, for 64-bit Windows.
const char* allocation_import()
{
    return sizeof(std::size_t) == 4 ? "_Znwj" : "_Znwy";
}

// The time from 1601, where FILETIME starts, to 1970, in ticks of 100 ns: 11644473600 s times
// 10000000 ticks.
const unsigned long long unix_epoch_ticks = 116444736000000000ull;

} // namespace

// Sees imports by name only. False also when the module is not loaded.
bool imports(const char* name, const char* module)
{
    return find_import(name, module) != nullptr;
}

// The visitor returns false for each name, so the walk goes through every descriptor to its end.
// Names keep the table's order, and a name imported from two DLLs appears twice.
std::vector<std::string> imported_names(const char* module)
{
    std::vector<std::string> names;
    walk_imports(module, [&names](const char* imported) {
        names.push_back(imported);
        return false;
    });
    return names;
}

// Patches of one slot nest: a second one takes the first one's replacement for the original. They
// have to end in reverse order, or the later destructor puts back a replacement whose object is
// gone.
import_patch::import_patch(const char* name, void* replacement, const char* module)
    : m_slot(find_import(name, module))
{
    if (m_slot == nullptr) {
        throw std::runtime_error(std::string(module) + " does not import " + name);
    }
    m_original = exchange_slot(m_slot, replacement);
}

import_patch::~import_patch()
{
    // A null slot means that there is nothing to put back.
    if (m_slot != nullptr) {
        exchange_slot(m_slot, m_original);
    }
}

assertion_recorder* assertion_recorder::s_active = nullptr;

assertion_recorder::assertion_recorder(const char* module)
    : m_patch("_assert", reinterpret_cast<void*>(&on_assert), module)
{
    InitializeCriticalSection(&m_lock);
    s_active = this;
}

assertion_recorder::~assertion_recorder()
{
    s_active = nullptr;
    DeleteCriticalSection(&m_lock);
}

// Returns to its caller, where the C run time's _assert would end the process, so the code after a
// failed assertion runs on. Assertions may come from several threads, hence the lock.
void __cdecl assertion_recorder::on_assert(const char* expression, const char* file, unsigned line)
{
    EnterCriticalSection(&s_active->m_lock);
    s_active->m_recorded.push_back({expression, file, line});
    LeaveCriticalSection(&s_active->m_lock);
}

// Returns a copy made under the lock, so the caller can go through it while other threads go on
// recording.
std::vector<assertion> assertion_recorder::recorded() const
{
    EnterCriticalSection(&m_lock);
    std::vector<assertion> copy = m_recorded;
    LeaveCriticalSection(&m_lock);
    return copy;
}

// Works on the one snapshot that recorded() returns, so the texts belong together and stand in the
// order they were recorded.
std::vector<std::string> assertion_recorder::expressions() const
{
    std::vector<std::string> texts;
    for (const assertion& a : recorded()) {
        texts.push_back(a.expression);
    }
    return texts;
}

void assertion_recorder::clear()
{
    EnterCriticalSection(&m_lock);
    m_recorded.clear();
    LeaveCriticalSection(&m_lock);
}

driven_clock* driven_clock::s_active = nullptr;

// The step is cut down to whole ticks of 100 ns: 250 ns become 2 ticks, and anything below 100 ns
// becomes 0, which makes the clock stand still.
driven_clock::driven_clock(const torqa::xtime& start, long long step_ns, const char* module)
    : m_ticks(to_ticks(start))
    , m_step_ticks(step_ns / 100)
    , m_patch("GetSystemTimeAsFileTime", reinterpret_cast<void*>(&on_read), module)
{
    InitializeCriticalSection(&m_lock);
    s_active = this;
}

driven_clock::~driven_clock()
{
    s_active = nullptr;
    DeleteCriticalSection(&m_lock);
}

// Hands out the present time and then moves it on, so the first reading is exactly the start time.
// Both happen under one lock: two threads reading at once get successive times. The calling
// convention has to be the one of the API function it replaces, as in 32-bit code the callee
// clears the stack.
void __stdcall driven_clock::on_read(FILETIME* ft)
{
    driven_clock& self = *s_active;
    EnterCriticalSection(&self.m_lock);
    // FILETIME holds the 64-bit count as two halves; the conversion to DWORD keeps the low 32
    // bits.
    ft->dwLowDateTime = DWORD(self.m_ticks);
    ft->dwHighDateTime = DWORD(self.m_ticks >> 32);
    self.m_ticks += self.m_step_ticks;
    ++self.m_readings;
    LeaveCriticalSection(&self.m_lock);
}

// The next reading gets this time, cut to 100 ns. The step and the number of readings stay as they
// are.
void driven_clock::set(const torqa::xtime& now)
{
    EnterCriticalSection(&m_lock);
    m_ticks = to_ticks(now);
    LeaveCriticalSection(&m_lock);
}

// The next reading still gets the time already due; the new step shows from the reading after it.
void driven_clock::set_step(long long step_ns)
{
    EnterCriticalSection(&m_lock);
    m_step_ticks = step_ns / 100;
    LeaveCriticalSection(&m_lock);
}

// The time that the next reading will get. Asking for it neither moves the clock nor counts as a
// reading.
torqa::xtime driven_clock::now() const
{
    EnterCriticalSection(&m_lock);
    const torqa::xtime t = from_ticks(m_ticks);
    LeaveCriticalSection(&m_lock);
    return t;
}

long driven_clock::readings() const
{
    EnterCriticalSection(&m_lock);
    const long n = m_readings;
    LeaveCriticalSection(&m_lock);
    return n;
}

allocation_failure* allocation_failure::s_active = nullptr;

// `fail` decides about each call from its index, counted from 0, and the size asked for.
allocation_failure::allocation_failure(selector fail, const char* module)
    : m_fail(std::move(fail))
    , m_patch(allocation_import(), reinterpret_cast<void*>(&on_new), module)
{
    s_active = this;
}

// Fails every allocation that the module makes through this import.
allocation_failure::allocation_failure()
    : allocation_failure([](long, std::size_t) { return true; })
{
}

allocation_failure::~allocation_failure()
{
    s_active = nullptr;
}

// Counts the call, asks the selector, and then either throws into the module or passes the call
// on. The selector runs without a lock, so it must bear being called from several threads at once
// when the module allocates on several.
void* __cdecl allocation_failure::on_new(std::size_t size)
{
    allocation_failure& self = *s_active;
    // InterlockedIncrement returns the new count, so 1 is taken off: the first call has index 0.
    // Each call gets its own index even when threads allocate at the same time.
    const long index = InterlockedIncrement(&self.m_calls) - 1;
    if (self.m_fail(index, size)) {
        InterlockedIncrement(&self.m_failures);
        throw std::bad_alloc();
    }
    return reinterpret_cast<void* (*)(std::size_t)>(self.m_patch.original())(size);
}

long allocation_failure::calls() const
{
    // An atomic read: the exchange writes 0 only where 0 already stands, so the count does not
    // change. The cast is needed because the function takes a pointer to non-const.
    return InterlockedCompareExchange(const_cast<LONG*>(&m_calls), 0, 0);
}

long allocation_failure::failures() const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_failures), 0, 0);
}

allocation_ledger* allocation_ledger::s_active = nullptr;

// Follows operator new and the two forms of operator delete for single objects. A module that does
// not import operator new makes the constructor throw, while either form of delete may be absent.
allocation_ledger::allocation_ledger(const char* module)
{
    InitializeCriticalSection(&m_lock);
    // Set before the first patch, since a replacement looks up its ledger here as soon as a slot
    // leads to it.
    s_active = this;
    const char* const sized_delete = sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy";
    m_patches.push_back(std::make_unique<import_patch>(allocation_import(), reinterpret_cast<void*>(&on_new), module));
    m_new = reinterpret_cast<void* (*)(std::size_t)>(m_patches.back()->original());
    // import_patch throws for a name that is not imported, so the optional ones are asked for
    // first. Without the import there is no slot and the replacement is not called, so its
    // original may stay unset.
    if (imports("_ZdlPv", module)) {
        m_patches.push_back(std::make_unique<import_patch>("_ZdlPv", reinterpret_cast<void*>(&on_delete), module));
        m_delete = reinterpret_cast<void (*)(void*)>(m_patches.back()->original());
    }
    if (imports(sized_delete, module)) {
        m_patches.push_back(
            std::make_unique<import_patch>(sized_delete, reinterpret_cast<void*>(&on_sized_delete), module));
        m_sized_delete = reinterpret_cast<void (*)(void*, std::size_t)>(m_patches.back()->original());
    }
}

allocation_ledger::~allocation_ledger()
{
    // The originals go back first, while the lock and s_active still exist for the replacements to
    // use.
    m_patches.clear();
    s_active = nullptr;
    DeleteCriticalSection(&m_lock);
}

// Needed when the module is unloaded before this ledger ends: its import slots go with it, and
// writing the originals back would touch memory that is no longer the module's.
void allocation_ledger::keep_after_unload()
{
    for (const auto& patch : m_patches) {
        patch->keep();
    }
}

void* __cdecl allocation_ledger::on_new(std::size_t size)
{
    allocation_ledger& self = *s_active;
    // Called outside the lock. If it throws, the exception goes on to the module and nothing is
    // recorded, as there is no block.
    void* const block = self.m_new(size);
    EnterCriticalSection(&self.m_lock);
    self.m_live.insert(block);
    ++self.m_allocations;
    LeaveCriticalSection(&self.m_lock);
    return block;
}

void allocation_ledger::forget(void* block)
{
    EnterCriticalSection(&m_lock);
    // A block that is not on record was allocated before the ledger began or by another route than
    // the patched operator new. It is counted, and the caller frees it all the same.
    if (m_live.erase(block) == 0) {
        ++m_unknown_frees;
    }
    LeaveCriticalSection(&m_lock);
}

// The record goes before the block does. In the other order another thread could be given the same
// address in between and record it, and this call would then erase the new block's record.
void __cdecl allocation_ledger::on_delete(void* block)
{
    // Deleting null is allowed and frees nothing; recorded, it would count as an unknown free.
    if (block != nullptr) {
        s_active->forget(block);
    }
    s_active->m_delete(block);
}

void __cdecl allocation_ledger::on_sized_delete(void* block, std::size_t size)
{
    if (block != nullptr) {
        s_active->forget(block);
    }
    s_active->m_sized_delete(block, size);
}

long allocation_ledger::allocations() const
{
    EnterCriticalSection(&m_lock);
    const long n = m_allocations;
    LeaveCriticalSection(&m_lock);
    return n;
}

long allocation_ledger::live() const
{
    EnterCriticalSection(&m_lock);
    const long n = long(m_live.size());
    LeaveCriticalSection(&m_lock);
    return n;
}

long allocation_ledger::unknown_frees() const
{
    EnterCriticalSection(&m_lock);
    const long n = m_unknown_frees;
    LeaveCriticalSection(&m_lock);
    return n;
}

// The name for a class of calls in test messages. Two classes stand for CreateMutexA: kernel_mutex
// for a call without an object name, named_guard for one with a name.
const char* name_of(resource_call which)
{
    switch (which) {
    case resource_call::allocation:
        return "allocation";
    case resource_call::kernel_mutex:
        return "CreateMutexA";
    case resource_call::named_guard:
        return "named guard";
    case resource_call::semaphore:
        return "CreateSemaphoreA";
    case resource_call::tls_index:
        return "TlsAlloc";
    case resource_call::tls_store:
        return "TlsSetValue";
    case resource_call::thread_start:
        return "_beginthreadex";
    case resource_call::name_storage:
        return "name storage";
    case resource_call::event:
        return "CreateEventA";
    case resource_call::handle_copy:
        return "DuplicateHandle";
    }
    return "?";
}

namespace {

// A record pairs one of these kinds with a value, because values of different kinds can be equal:
// a handle 0x4 and TLS index 4 are two records.
const char* const handle_kind = "handle";
const char* const block_kind = "block";
const char* const tls_kind = "TLS index";

// The original of every patched import; one account is active at a time.
struct account_originals {
    // A member is null where the module does not import the function. Its replacement then has no
    // slot leading to it, so it does not call through the null pointer.
    void*(__cdecl* new_single)(std::size_t);
    void*(__cdecl* new_array)(std::size_t);
    void(__cdecl* delete_single)(void*);
    void(__cdecl* delete_sized)(void*, std::size_t);
    void(__cdecl* delete_array)(void*);
    void(__cdecl* delete_array_sized)(void*, std::size_t);
    decltype(&CreateMutexA) create_mutex;
    decltype(&CreateSemaphoreA) create_semaphore;
    decltype(&CreateEventA) create_event;
    decltype(&DuplicateHandle) duplicate_handle;
    decltype(&_beginthreadex) begin_thread;
    decltype(&CloseHandle) close_handle;
    decltype(&TlsAlloc) tls_alloc;
    decltype(&TlsFree) tls_free;
    decltype(&TlsSetValue) tls_set;
    void*(__cdecl* c_malloc)(std::size_t);
    void*(__cdecl* c_calloc)(std::size_t, std::size_t);
    void*(__cdecl* c_realloc)(void*, std::size_t);
    void(__cdecl* c_free)(void*);
    decltype(&HeapAlloc) heap_alloc;
    decltype(&HeapReAlloc) heap_realloc;
    decltype(&HeapFree) heap_free;
    std::ostream&(__cdecl* insert_text)(std::ostream&, const char*);
    std::ostream&(__cdecl* insert_counted_text)(std::ostream&, const char*, std::streamsize);
} originals;

} // namespace

// The replacements of the imports; each passes the call on unless it is the
// one chosen to fail, and records what the module got.
struct resource_account::thunks {
    static resource_account& account() { return *s_active; }

    // What both forms of operator new do. The failure is decided before the original runs, so a
    // failed call leaves no block behind, and a block is recorded only once it exists.
    static void* allocate(void*(__cdecl* original)(std::size_t), std::size_t size)
    {
        if (account().fails(resource_call::allocation)) {
            throw std::bad_alloc();
        }
        void* const block = original(size);
        account().held(block_kind, block);
        return block;
    }
    static void* __cdecl new_single(std::size_t size) { return allocate(originals.new_single, size); }
    static void* __cdecl new_array(std::size_t size) { return allocate(originals.new_array, size); }
    // Called before the original frees the block, for once it is free another thread may be given
    // the same address and record it. Freeing null is allowed and releases nothing.
    static void forget(void* block)
    {
        if (block != nullptr) {
            account().released(block_kind, block);
        }
    }
    static void __cdecl delete_single(void* block)
    {
        forget(block);
        originals.delete_single(block);
    }
    static void __cdecl delete_sized(void* block, std::size_t size)
    {
        forget(block);
        originals.delete_sized(block, size);
    }
    static void __cdecl delete_array(void* block)
    {
        forget(block);
        originals.delete_array(block);
    }
    static void __cdecl delete_array_sized(void* block, std::size_t size)
    {
        forget(block);
        originals.delete_array_sized(block, size);
    }

    // The C run time's and the process heap's blocks are only counted: the
    // sweep fails the allocation operator alone.
    static void* counted(void* block)
    {
        if (block != nullptr) {
            account().held(block_kind, block);
        }
        return block;
    }
    // Settles the account after a reallocation. On success `before` leaves it and `after` enters,
    // even at the same address. On failure `after` is null and `freed` false, so the old block
    // stays on record, as it is still allocated. With `freed` true the old block leaves and
    // nothing takes its place.
    static void* moved(void* before, void* after, bool freed)
    {
        if (before != nullptr && (after != nullptr || freed)) {
            account().released(block_kind, before);
        }
        return counted(after);
    }
    static void* __cdecl c_malloc(std::size_t size) { return counted(originals.c_malloc(size)); }
    static void* __cdecl c_calloc(std::size_t count, std::size_t size)
    {
        return counted(originals.c_calloc(count, size));
    }
    static void* __cdecl c_realloc(void* block, std::size_t size)
    {
        // In the Windows C run time realloc() with size 0 frees the block and returns null, which
        // is no failure, so the size tells the two nulls apart. With a null `block` the call acts
        // as malloc().
        return moved(block, originals.c_realloc(block, size), size == 0);
    }
    static void __cdecl c_free(void* block)
    {
        forget(block);
        originals.c_free(block);
    }
    static void* WINAPI heap_alloc(HANDLE heap, DWORD flags, SIZE_T size)
    {
        return counted(originals.heap_alloc(heap, flags, size));
    }
    static void* WINAPI heap_realloc(HANDLE heap, DWORD flags, void* block, SIZE_T size)
    {
        // HeapReAlloc returning null means that it failed and left the old block as it was, so
        // this call does not report it freed.
        return moved(block, originals.heap_realloc(heap, flags, block, size), false);
    }
    static BOOL WINAPI heap_free(HANDLE heap, DWORD flags, void* block)
    {
        forget(block);
        return originals.heap_free(heap, flags, block);
    }

    // These functions return null on failure, and a failed call leaves nothing to close.
    static HANDLE opened(HANDLE handle)
    {
        if (handle != nullptr) {
            account().held(handle_kind, handle);
        }
        return handle;
    }
    static HANDLE WINAPI create_mutex(SECURITY_ATTRIBUTES* security, BOOL owned, const char* name)
    {
        // The same import serves two classes of failure: a call without an object name counts as
        // kernel_mutex, one with a name as named_guard, and each class has its own count.
        if (account().fails(name == nullptr ? resource_call::kernel_mutex : resource_call::named_guard)) {
            // A caller that asks GetLastError() after the null result finds an error code, as
            // after a real failure.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return opened(originals.create_mutex(security, owned, name));
    }
    static HANDLE WINAPI create_semaphore(SECURITY_ATTRIBUTES* security, LONG initial, LONG maximum, const char* name)
    {
        if (account().fails(resource_call::semaphore)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return opened(originals.create_semaphore(security, initial, maximum, name));
    }
    static HANDLE WINAPI create_event(SECURITY_ATTRIBUTES* security, BOOL manual, BOOL initial, const char* name)
    {
        if (account().fails(resource_call::event)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return opened(originals.create_event(security, manual, initial, name));
    }
    static BOOL WINAPI duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                                        DWORD access, BOOL inherit, DWORD options)
    {
        if (account().fails(resource_call::handle_copy)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        const BOOL copied =
            originals.duplicate_handle(source_process, source, target_process, target, access, inherit, options);
        // The target is written on success only; before that it holds no handle to record.
        if (copied) {
            opened(*target);
        }
        return copied;
    }
    static std::uintptr_t __cdecl begin_thread(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                               void* argument, unsigned flags, unsigned* id)
    {
        if (account().fails(resource_call::thread_start)) {
            // _beginthreadex reports failure by returning 0 and setting errno, unlike the Windows
            // calls above, which use the last error.
            errno = EAGAIN;
            return 0;
        }
        const std::uintptr_t handle = originals.begin_thread(security, stack, start, argument, flags, id);
        if (handle != 0) {
            // The handle is the module's to close, so it goes on record. started() takes a
            // duplicate of its own, which still lets threads_ended() wait once the module has
            // closed this one.
            account().started(opened(reinterpret_cast<HANDLE>(handle)));
        }
        return handle;
    }
    static BOOL WINAPI close_handle(HANDLE handle)
    {
        // Recorded before the close, as Windows may give the same handle value to another thread
        // as soon as it is free.
        account().released(handle_kind, handle);
        return originals.close_handle(handle);
    }

    static DWORD WINAPI tls_alloc()
    {
        if (account().fails(resource_call::tls_index)) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return TLS_OUT_OF_INDEXES;
        }
        const DWORD index = originals.tls_alloc();
        // Index 0 is a valid index, so success is not a test for nonzero. The record for index 0
        // therefore has a null object.
        if (index != TLS_OUT_OF_INDEXES) {
            account().held(tls_kind, reinterpret_cast<const void*>(std::uintptr_t(index)));
        }
        return index;
    }
    static BOOL WINAPI tls_free(DWORD index)
    {
        account().released(tls_kind, reinterpret_cast<const void*>(std::uintptr_t(index)));
        return originals.tls_free(index);
    }
    static BOOL WINAPI tls_set(DWORD index, void* value)
    {
        // A store can be made to fail, but nothing is recorded: setting a slot's value gives the
        // module nothing to release.
        if (account().fails(resource_call::tls_store)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return originals.tls_set(index, value);
    }

    // The storage of a name that the C++ run time builds for the module:
    // std::string's members that allocate it, and its destructor where the
    // module does not free the storage itself. Each takes the place of a
    // member function, called with the string or stream as `this`, and passes
    // the call on through this program's own import of it. The storage moves
    // into and out of the module's account with them.
    template <class Text> static const void* storage_of(const Text& text)
    {
        // A string keeps short text inside itself, and an empty one shows how much fits there.
        // With libstdc++ that is 15 characters for char: a capacity of 15 means no heap block and
        // gives null, a larger one means that data() is a heap block.
        return text.capacity() > Text().capacity() ? text.data() : nullptr;
    }
    // Compares the heap storage before and after a call. Text growing from 10 to 40 characters
    // goes from null to a block, which is recorded; growing again releases that block and records
    // the next. An unchanged pointer changes nothing.
    template <class Text> static void restored(const void* before, const Text& text)
    {
        const void* const after = storage_of(text);
        if (before != after) {
            if (before != nullptr) {
                account().released(block_kind, before);
            }
            if (after != nullptr) {
                account().held(block_kind, after);
            }
        }
    }
    // Counts each call, also one whose text would fit inside the string, so the n-th call need not
    // be the n-th allocation. It throws what a string throws when it gets no memory.
    static void name_call()
    {
        if (account().fails(resource_call::name_storage)) {
            throw std::bad_alloc();
        }
    }
    // Has no members and is not created anywhere: `this` is really the module's stream, and the
    // class serves to receive it the way a member function does.
    struct name_stream {
        std::string str() const
        {
            name_call();
            std::string text = reinterpret_cast<const std::ostringstream*>(this)->str();
            // The storage enters the account here because the string goes to the module, which has
            // to free it. Returning the string does not change the address of a heap block.
            restored(nullptr, text);
            return text;
        }
    };
    struct name_string {
        std::string& self() { return *reinterpret_cast<std::string*>(this); }
        std::string& replace(std::size_t position, std::size_t length, const char* text, std::size_t count)
        {
            name_call();
            const void* const before = storage_of(self());
            self().replace(position, length, text, count);
            restored(before, self());
            return self();
        }
        void assign(const std::string& other)
        {
            name_call();
            const void* const before = storage_of(self());
            self().assign(other);
            restored(before, self());
        }
        void destroy()
        {
            // An empty string has no heap storage, so this only releases what the string holds. It
            // has to come before the destructor, which frees that storage.
            restored(storage_of(self()), std::string());
            self().~basic_string();
        }
    };
    // A wide name, built in place: the string is not yet initialised when the
    // run time is called to fill it.
    struct name_wstring {
        std::wstring& self() { return *reinterpret_cast<std::wstring*>(this); }
        void construct(std::size_t count, wchar_t fill)
        {
            name_call();
            // assign() needs a live string to work on. The empty one made here has no heap
            // storage, so the state before the call is null.
            new (this) std::wstring();
            self().assign(count, fill);
            restored(nullptr, self());
        }
        void destroy()
        {
            restored(storage_of(self()), std::wstring());
            self().~basic_string();
        }
    };
    // A name's stream. Its insertions grow its buffer, inside the run time;
    // the module may free that buffer itself. A failing insertion does what
    // one does when the buffer cannot grow: it sets badbit, without throwing.
    struct buffer_peek : std::stringbuf {
        static const void* storage_of(std::ostream& out)
        {
            // Takes the stream's buffer for a std::stringbuf without checking, so the module's
            // patched insertions must go to string streams.
            auto* const buffer = static_cast<buffer_peek*>(static_cast<std::stringbuf*>(out.rdbuf()));
            const char* const base = buffer->pbase();
            const char* const inside = reinterpret_cast<const char*>(buffer);
            // A short text lies in the string inside the buffer object itself, so an address
            // within the object is not a heap block. Null means that there is no output area yet.
            const bool local = base >= inside && base < inside + sizeof(std::stringbuf);
            return base == nullptr || local ? nullptr : base;
        }
    };
    // What the text and number insertions share. `insert` makes the real call, and comparing the
    // buffer's storage around it shows whether the call made the buffer grow.
    template <class Insert> static std::ostream& inserted(std::ostream& out, Insert insert)
    {
        if (account().fails(resource_call::name_storage)) {
            out.setstate(std::ios_base::badbit);
            return out;
        }
        const void* const before = buffer_peek::storage_of(out);
        insert();
        const void* const after = buffer_peek::storage_of(out);
        // Growth allocates a new block and frees the old one inside the run time, which the
        // module's own imports do not show, so both steps are entered here.
        if (before != after) {
            if (before != nullptr) {
                account().released(block_kind, before);
            }
            if (after != nullptr) {
                account().held(block_kind, after);
            }
        }
        return out;
    }
    static std::ostream& __cdecl insert_text(std::ostream& out, const char* text)
    {
        return inserted(out, [&] { originals.insert_text(out, text); });
    }
    static std::ostream& __cdecl insert_counted_text(std::ostream& out, const char* text, std::streamsize count)
    {
        return inserted(out, [&] { originals.insert_counted_text(out, text, count); });
    }
    struct name_ostream {
        std::ostream& self() { return *reinterpret_cast<std::ostream*>(this); }
        template <class Number> std::ostream& insert(Number number)
        {
            return inserted(self(), [&] { self() << number; });
        }
        void destroy()
        {
            // The run time's destructor frees the buffer without going through the module's
            // imports, so the release is recorded here, while the buffer can still be read.
            if (const void* const storage = buffer_peek::storage_of(self())) {
                account().released(block_kind, storage);
            }
            reinterpret_cast<std::ostringstream*>(this)->~basic_ostringstream();
        }
    };
    template <class Member> static void* address_of(Member member)
    {
        // A pointer to a non-virtual member function holds its address first.
        void* address;
        // A pointer to member takes two words, the address and an adjustment of `this`; the size
        // of `address` limits the copy to the first.
        std::memcpy(&address, &member, sizeof address);
        return address;
    }
};

resource_account* resource_account::s_active = nullptr;

// Returns the original, or null when the module does not import `name`. So one list of names
// serves modules that import different parts of it, and m_patched tells which were found.
template <class F> F resource_account::patch(const char* name, F replacement)
{
    if (!imports(name, m_module)) {
        return nullptr;
    }
    m_patches.push_back(std::make_unique<import_patch>(name, reinterpret_cast<void*>(replacement), m_module));
    m_patched.push_back(name);
    return reinterpret_cast<F>(m_patches.back()->original());
}

resource_account::resource_account(const char* module)
    : m_module(module)
{
    InitializeCriticalSection(&m_lock);
    // Set before the first patch, because the replacements look up the account here.
    s_active = this;
    // size_t is part of the mangled names below: unsigned int (j) in 32-bit code, unsigned long
    // long (y) in 64-bit code.
    const bool narrow = sizeof(std::size_t) == 4;
    originals.new_single = patch(allocation_import(), &thunks::new_single);
    originals.new_array = patch(narrow ? "_Znaj" : "_Znay", &thunks::new_array);
    originals.delete_single = patch("_ZdlPv", &thunks::delete_single);
    originals.delete_sized = patch(narrow ? "_ZdlPvj" : "_ZdlPvy", &thunks::delete_sized);
    originals.delete_array = patch("_ZdaPv", &thunks::delete_array);
    originals.delete_array_sized = patch(narrow ? "_ZdaPvj" : "_ZdaPvy", &thunks::delete_array_sized);
    originals.c_malloc = patch("malloc", &thunks::c_malloc);
    originals.c_calloc = patch("calloc", &thunks::c_calloc);
    originals.c_realloc = patch("realloc", &thunks::c_realloc);
    originals.c_free = patch("free", &thunks::c_free);
    originals.heap_alloc = patch("HeapAlloc", &thunks::heap_alloc);
    originals.heap_realloc = patch("HeapReAlloc", &thunks::heap_realloc);
    originals.heap_free = patch("HeapFree", &thunks::heap_free);
    originals.create_mutex = patch("CreateMutexA", &thunks::create_mutex);
    originals.create_semaphore = patch("CreateSemaphoreA", &thunks::create_semaphore);
    originals.create_event = patch("CreateEventA", &thunks::create_event);
    originals.duplicate_handle = patch("DuplicateHandle", &thunks::duplicate_handle);
    originals.begin_thread = patch("_beginthreadex", &thunks::begin_thread);
    originals.close_handle = patch("CloseHandle", &thunks::close_handle);
    originals.tls_alloc = patch("TlsAlloc", &thunks::tls_alloc);
    originals.tls_free = patch("TlsFree", &thunks::tls_free);
    originals.tls_set = patch("TlsSetValue", &thunks::tls_set);
    // These need no entry in `originals`, because the replacements reach the real members through
    // ordinary C++ calls. Numbers are listed both as operator<< and as the _M_insert that it
    // calls, since a module that has the operator inlined imports the latter.
    const std::pair<std::string, void*> name_members[] = {
        {"_ZNKSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEE3strEv",
         thunks::address_of(&thunks::name_stream::str)},
        {narrow ? "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE10_M_replaceEjjPKcj"
                : "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE10_M_replaceEyyPKcy",
         thunks::address_of(&thunks::name_string::replace)},
        {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_assignERKS4_",
         thunks::address_of(&thunks::name_string::assign)},
        {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEED1Ev",
         thunks::address_of(&thunks::name_string::destroy)},
        {narrow ? "_ZNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEE12_M_constructEjw"
                : "_ZNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEE12_M_constructEyw",
         thunks::address_of(&thunks::name_wstring::construct)},
        {"_ZNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEED1Ev",
         thunks::address_of(&thunks::name_wstring::destroy)},
        {"_ZNSt7__cxx1119basic_ostringstreamIcSt11char_traitsIcESaIcEED1Ev",
         thunks::address_of(&thunks::name_ostream::destroy)},
        {"_ZNSolsEj", thunks::address_of(&thunks::name_ostream::insert<unsigned int>)},
        {"_ZNSolsEm", thunks::address_of(&thunks::name_ostream::insert<unsigned long>)},
        {"_ZNSolsEy", thunks::address_of(&thunks::name_ostream::insert<unsigned long long>)},
        {"_ZNSo9_M_insertImEERSoT_", thunks::address_of(&thunks::name_ostream::insert<unsigned long>)},
        {"_ZNSo9_M_insertIyEERSoT_", thunks::address_of(&thunks::name_ostream::insert<unsigned long long>)},
    };
    originals.insert_text = patch("_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc", &thunks::insert_text);
    // The count's type, std::streamsize, is mangled too: int (i) in 32-bit code, long long (x) in
    // 64-bit code.
    originals.insert_counted_text =
        patch(narrow ? "_ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_i"
                     : "_ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_x",
              &thunks::insert_counted_text);
    for (const auto& [name, replacement] : name_members) {
        if (imports(name.c_str(), module)) {
            m_patches.push_back(std::make_unique<import_patch>(name.c_str(), replacement, module));
            m_patched.push_back(name);
        }
    }
}

resource_account::~resource_account()
{
    // The patches go first, so that later calls of the module no longer reach the account that is
    // being emptied.
    m_patches.clear();
    clear();
    s_active = nullptr;
    DeleteCriticalSection(&m_lock);
}

// Chooses the call to fail but does not arm the failure: that takes fail_from_here(). `n` counts
// from 1. The mark read by failure_reached() is reset here and not by fail_from_here().
void resource_account::fail_nth(resource_call which, long n)
{
    // Disarmed first, so that a failure left armed does not strike while the class, the number and
    // the counts are being changed.
    stop_failing();
    m_fail_class = which;
    m_fail_n = n;
    InterlockedExchange(&m_reached, 0);
    for (LONG& count : m_calls) {
        InterlockedExchange(&count, 0);
    }
}

// Starts counting anew, so `n` counts from this point and not from fail_nth(). With n = 3 the next
// two calls of the class pass, the third fails and the fourth passes again.
void resource_account::fail_from_here()
{
    for (LONG& count : m_calls) {
        InterlockedExchange(&count, 0);
    }
    InterlockedExchange(&m_armed, 1);
}

// The counts and the reached mark stay readable.
void resource_account::stop_failing()
{
    InterlockedExchange(&m_armed, 0);
}

// False after an armed run means that the run made fewer than `n` calls of the chosen class, so a
// larger `n` would not fail either if the run repeats the same calls.
bool resource_account::failure_reached() const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_reached), 0, 0) != 0;
}

// The calls since the last fail_nth() or fail_from_here(), with the failed one included.
long resource_account::calls(resource_call which) const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_calls[std::size_t(which)]), 0, 0);
}

// Counts the call whether a failure is armed or not. The count returned is the new one, so the
// first call is 1, to match `n`. As the number must be equal, one call fails and the later ones
// pass.
bool resource_account::fails(resource_call which)
{
    const long n = InterlockedIncrement(&m_calls[std::size_t(which)]);
    if (InterlockedCompareExchange(&m_armed, 0, 0) == 0 || which != m_fail_class || n != m_fail_n) {
        return false;
    }
    InterlockedExchange(&m_reached, 1);
    return true;
}

void resource_account::held(const char* kind, const void* object)
{
    EnterCriticalSection(&m_lock);
    m_held.insert({kind, object});
    LeaveCriticalSection(&m_lock);
}

// An object that is not on record is noted as text and no error is raised, so a second close of
// one handle shows up in imbalance() as a release without being held.
void resource_account::released(const char* kind, const void* object)
{
    EnterCriticalSection(&m_lock);
    if (m_held.erase({kind, object}) == 0) {
        std::ostringstream text;
        text << kind << ' ' << object;
        m_unheld_releases.push_back(text.str());
    }
    LeaveCriticalSection(&m_lock);
}

// The duplicate belongs to the account until clear() closes it. It is made through this code's own
// import of DuplicateHandle.
void resource_account::started(HANDLE thread)
{
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        throw std::runtime_error("cannot duplicate a thread handle");
    }
    EnterCriticalSection(&m_lock);
    m_threads.push_back(duplicate);
    LeaveCriticalSection(&m_lock);
}

// Empty when what the module got and what it released match; otherwise one entry for each object
// still held, then one for each release without a record.
std::string resource_account::imbalance() const
{
    std::ostringstream text;
    EnterCriticalSection(&m_lock);
    for (const auto& record : m_held) {
        text << "held: " << record.first << ' ' << record.second << "; ";
    }
    for (const std::string& release : m_unheld_releases) {
        text << "released without being held: " << release << "; ";
    }
    LeaveCriticalSection(&m_lock);
    return text.str();
}

// For a block that the module did not allocate but is to free. Without this its release would
// count as one of an object not held.
void resource_account::hand_over(const void* block)
{
    held(block_kind, block);
}

// Closing the duplicates does not stop a thread that still runs, but threads_ended() no longer
// knows of it.
void resource_account::clear()
{
    EnterCriticalSection(&m_lock);
    m_held.clear();
    m_unheld_releases.clear();
    for (HANDLE thread : m_threads) {
        CloseHandle(thread);
    }
    m_threads.clear();
    LeaveCriticalSection(&m_lock);
}

// `ms` is the limit for all threads together: with 1000 ms, if the first takes 400, about 600
// remain for the second. True at once when no thread was started.
bool resource_account::threads_ended(DWORD ms) const
{
    EnterCriticalSection(&m_lock);
    // Waiting under the lock would block a replacement that needs it, and with it the thread being
    // waited for. As the copies are bare handles, clear() must not run during the wait.
    const std::vector<HANDLE> threads = m_threads;
    LeaveCriticalSection(&m_lock);
    const DWORD start = GetTickCount();
    for (HANDLE thread : threads) {
        const DWORD spent = GetTickCount() - start;
        // Without the first test `ms - spent` would wrap round to a very long wait. It also means
        // that a limit of 0 gives false as soon as there is a thread, ended or not.
        if (spent >= ms || WaitForSingleObject(thread, ms - spent) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

namespace {

unsigned __stdcall run_body(void* body)
{
    // The new thread owns the body and deletes it when it is done, since the starter may have gone
    // on by then.
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return 0;
}

HANDLE start_thread(std::function<void()> body)
{
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const uintptr_t handle = _beginthreadex(nullptr, 0, &run_body, owned.get(), 0, nullptr);
    if (handle == 0) {
        throw std::runtime_error("cannot start a thread");
    }
    // Given up only now: had the start failed, the body would still have to be deleted here. The
    // thread may already have finished and deleted it, which does no harm, as release() does not
    // touch the object.
    owned.release();
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

// False when the body did not end in time. The thread then runs on, as closing its handle does not
// stop it, so the body must not refer to anything that goes away with the caller.
bool run_on_new_thread(std::function<void()> body, DWORD timeout_ms)
{
    const HANDLE thread = start_thread(std::move(body));
    const DWORD res = WaitForSingleObject(thread, timeout_ms);
    CloseHandle(thread);
    return res == WAIT_OBJECT_0;
}

bool run_together(std::vector<std::function<void()>> bodies, DWORD timeout_ms)
{
    // A manual-reset event: setting it once lets all the waiting threads go, and it stays set for
    // one that comes to wait later.
    const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (start == nullptr) {
        throw std::runtime_error("cannot create an event");
    }
    std::vector<HANDLE> threads;
    try {
        for (std::function<void()>& body : bodies) {
            threads.push_back(start_thread([start, timeout_ms, body = std::move(body)] {
                // A thread that is not let go within the limit ends without running its body.
                if (WaitForSingleObject(start, timeout_ms) == WAIT_OBJECT_0) {
                    body();
                }
            }));
        }
    } catch (...) {
        // Reached when a thread could not be started. Those already started are let go and run
        // their bodies, and are waited for within the limit before the exception goes on.
        SetEvent(start);
        WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, timeout_ms);
        throw;
    }
    SetEvent(start);
    // Waits for all threads under one limit. The call takes from 1 to 64 handles; with none or
    // more it fails at once, and the result is false.
    const DWORD res = WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, timeout_ms);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    // Threads still running keep using the event: it is closed only once all have ended.
    if (res == WAIT_OBJECT_0) {
        CloseHandle(start);
    }
    return res == WAIT_OBJECT_0;
}

// Cuts to whole ticks of 100 ns: 1 s and 250 ns give the epoch plus 10000002, and the last 50 ns
// are lost. Seconds before 1970 come out right too, as the unsigned sum wraps back below the
// epoch.
unsigned long long to_ticks(const torqa::xtime& t)
{
    return unix_epoch_ticks + static_cast<unsigned long long>(t.seconds) * 10000000ull +
           static_cast<unsigned long long>(t.nanoseconds / 100);
}

// The ticks must not lie before 1970, or the unsigned difference wraps to a huge number. The epoch
// plus 12345678 ticks gives 1 s and 234567800 ns.
torqa::xtime from_ticks(unsigned long long ticks)
{
    const unsigned long long since_epoch = ticks - unix_epoch_ticks;
    torqa::xtime t;
    t.seconds = static_cast<long long>(since_epoch / 10000000ull);
    t.nanoseconds = static_cast<int>((since_epoch % 10000000ull) * 100);
    return t;
}

torqa::xtime from_now(long long ms)
{
    FILETIME ft;
    // Read through this code's own import, so a driven_clock set on another module does not change
    // it.
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long now = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // A millisecond is 10000 ticks. A negative `ms` gives a time in the past: -5 becomes -50000,
    // and the unsigned sum wraps to 50000 ticks before now.
    return from_ticks(now + static_cast<unsigned long long>(ms * 10000));
}

} // namespace torqa_test
