#include "inject.hpp"

#include <process.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace torqa_test {
namespace {

void** find_import(const char* name, const char* module)
{
    const HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) {
        return nullptr;
    }
    auto* const base = reinterpret_cast<BYTE*>(handle);
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); d->Name != 0;
         ++d) {
        const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

void* exchange_slot(void** slot, void* value)
{
    DWORD protection;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        throw std::runtime_error("cannot unprotect an import slot");
    }
    void* const previous = InterlockedExchangePointer(slot, value);
    DWORD ignored;
    VirtualProtect(slot, sizeof *slot, protection, &ignored);
    return previous;
}

const char* allocation_import()
{
    return sizeof(std::size_t) == 4 ? "_Znwj" : "_Znwy";
}

const unsigned long long unix_epoch_ticks = 116444736000000000ull;

} // namespace

bool imports(const char* name, const char* module)
{
    return find_import(name, module) != nullptr;
}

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

void __cdecl assertion_recorder::on_assert(const char* expression, const char* file, unsigned line)
{
    EnterCriticalSection(&s_active->m_lock);
    s_active->m_recorded.push_back({expression, file, line});
    LeaveCriticalSection(&s_active->m_lock);
}

std::vector<assertion> assertion_recorder::recorded() const
{
    EnterCriticalSection(&m_lock);
    std::vector<assertion> copy = m_recorded;
    LeaveCriticalSection(&m_lock);
    return copy;
}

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

void __stdcall driven_clock::on_read(FILETIME* ft)
{
    driven_clock& self = *s_active;
    EnterCriticalSection(&self.m_lock);
    ft->dwLowDateTime = DWORD(self.m_ticks);
    ft->dwHighDateTime = DWORD(self.m_ticks >> 32);
    self.m_ticks += self.m_step_ticks;
    ++self.m_readings;
    LeaveCriticalSection(&self.m_lock);
}

void driven_clock::set(const torqa::xtime& now)
{
    EnterCriticalSection(&m_lock);
    m_ticks = to_ticks(now);
    LeaveCriticalSection(&m_lock);
}

void driven_clock::set_step(long long step_ns)
{
    EnterCriticalSection(&m_lock);
    m_step_ticks = step_ns / 100;
    LeaveCriticalSection(&m_lock);
}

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

allocation_failure::allocation_failure(selector fail, const char* module)
    : m_fail(std::move(fail))
    , m_patch(allocation_import(), reinterpret_cast<void*>(&on_new), module)
{
    s_active = this;
}

allocation_failure::allocation_failure()
    : allocation_failure([](long, std::size_t) { return true; })
{
}

allocation_failure::~allocation_failure()
{
    s_active = nullptr;
}

void* __cdecl allocation_failure::on_new(std::size_t size)
{
    allocation_failure& self = *s_active;
    const long index = InterlockedIncrement(&self.m_calls) - 1;
    if (self.m_fail(index, size)) {
        InterlockedIncrement(&self.m_failures);
        throw std::bad_alloc();
    }
    return reinterpret_cast<void* (*)(std::size_t)>(self.m_patch.original())(size);
}

long allocation_failure::calls() const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_calls), 0, 0);
}

long allocation_failure::failures() const
{
    return InterlockedCompareExchange(const_cast<LONG*>(&m_failures), 0, 0);
}

allocation_ledger* allocation_ledger::s_active = nullptr;

allocation_ledger::allocation_ledger(const char* module)
{
    InitializeCriticalSection(&m_lock);
    s_active = this;
    const char* const sized_delete = sizeof(std::size_t) == 4 ? "_ZdlPvj" : "_ZdlPvy";
    m_patches.push_back(std::make_unique<import_patch>(allocation_import(), reinterpret_cast<void*>(&on_new), module));
    m_new = reinterpret_cast<void* (*)(std::size_t)>(m_patches.back()->original());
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
    m_patches.clear();
    s_active = nullptr;
    DeleteCriticalSection(&m_lock);
}

void allocation_ledger::keep_after_unload()
{
    for (const auto& patch : m_patches) {
        patch->keep();
    }
}

void* __cdecl allocation_ledger::on_new(std::size_t size)
{
    allocation_ledger& self = *s_active;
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
    if (m_live.erase(block) == 0) {
        ++m_unknown_frees;
    }
    LeaveCriticalSection(&m_lock);
}

void __cdecl allocation_ledger::on_delete(void* block)
{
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

namespace {

unsigned __stdcall run_body(void* body)
{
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
    owned.release();
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

bool run_on_new_thread(std::function<void()> body, DWORD timeout_ms)
{
    const HANDLE thread = start_thread(std::move(body));
    const DWORD res = WaitForSingleObject(thread, timeout_ms);
    CloseHandle(thread);
    return res == WAIT_OBJECT_0;
}

bool run_together(std::vector<std::function<void()>> bodies, DWORD timeout_ms)
{
    const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (start == nullptr) {
        throw std::runtime_error("cannot create an event");
    }
    std::vector<HANDLE> threads;
    try {
        for (std::function<void()>& body : bodies) {
            threads.push_back(start_thread([start, timeout_ms, body = std::move(body)] {
                if (WaitForSingleObject(start, timeout_ms) == WAIT_OBJECT_0) {
                    body();
                }
            }));
        }
    } catch (...) {
        SetEvent(start);
        WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, timeout_ms);
        throw;
    }
    SetEvent(start);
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

unsigned long long to_ticks(const torqa::xtime& t)
{
    return unix_epoch_ticks + static_cast<unsigned long long>(t.seconds) * 10000000ull +
           static_cast<unsigned long long>(t.nanoseconds / 100);
}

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
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long now = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return from_ticks(now + static_cast<unsigned long long>(ms * 10000));
}

} // namespace torqa_test
