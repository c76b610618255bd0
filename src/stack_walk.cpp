// The return-address walk of the lock reports. On x86_64, every return
// address has a step, worked out once from its function's unwind codes and
// kept in a table that threads read without a lock: where the caller's
// return address lies from the frame's stack pointer (or from its frame
// pointer, for a function that keeps one), and where the frame pointer of
// the caller was saved, if the function saved it. Code whose unwind data
// this does not follow is walked by the system instead, as on i686.
#ifndef NDEBUG

#include "stack_walk.hpp"

#include <windows.h>

#include <atomic>
#include <cstddef>

namespace torqa {
namespace detail {
namespace lock_check {

#if defined(_WIN64)

namespace {

// A step packed in one word, so that a reader sees all of it or none:
// bit 0 worked out, bit 1 the walk ends here, bit 2 the system must walk,
// bit 3 from the frame pointer, bits 4-7 the frame pointer's offset in 16s,
// then in 8s, 24 bits each: the return address's place and the saved frame
// pointer's place plus one (0: not saved).
constexpr std::uint64_t worked_out = 1;
constexpr std::uint64_t chain_ends = 2;
constexpr std::uint64_t system_walks = 4;
constexpr std::uint64_t from_frame_pointer = 8;
constexpr unsigned offset_bits = 24;
constexpr std::uint64_t offset_limit = std::uint64_t(1) << offset_bits;

struct step {
    bool framed;
    std::uint64_t frame_adjust;
    std::uint64_t return_at;
    std::uint64_t saved_rbp_at; // plus one; 0: not saved
};

std::uint64_t pack(const step& s)
{
    if (s.return_at % 8 != 0 || s.return_at / 8 >= offset_limit || s.saved_rbp_at >= offset_limit) {
        return worked_out | system_walks;
    }
    return worked_out | (s.framed ? from_frame_pointer : 0) | (s.frame_adjust / 16) << 4 | (s.return_at / 8) << 8 |
           s.saved_rbp_at << (8 + offset_bits);
}

// What lies at an address that the walk computed: unwind data in a module,
// or a word of the thread's stack.
template <class T> const T* at_address(DWORD64 address)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the addresses come from the unwind data and the stack.
    return reinterpret_cast<const T*>(address);
}

constexpr unsigned char op_push_nonvol = 0;
constexpr unsigned char op_alloc_large = 1;
constexpr unsigned char op_alloc_small = 2;
constexpr unsigned char op_set_fpreg = 3;
constexpr unsigned char op_save_nonvol = 4;
constexpr unsigned char op_save_nonvol_far = 5;
constexpr unsigned char op_save_xmm128 = 8;
constexpr unsigned char op_save_xmm128_far = 9;
constexpr unsigned char rbp = 5;
constexpr unsigned char chained_info = 4;

// The step of return address `pc`, from the unwind codes of its function,
// all of whose prologue has run by then; offsets are from the frame's stack
// pointer, or from the frame pointer less its offset where it has one.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass over the unwind codes and their chain.
std::uint64_t work_out(DWORD64 pc)
{
    DWORD64 image = 0;
    const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(pc, &image, nullptr);
    if (function == nullptr) {
        // No unwind data: not code that a lock is taken from.
        return worked_out | chain_ends;
    }
    step s = {false, 0, 0, 0};
    std::uint64_t offset = 0;
    for (bool primary = true;; primary = false) {
        if ((function->UnwindData & 1) != 0) {
            return worked_out | system_walks;
        }
        const auto* const info = at_address<unsigned char>(image + function->UnwindData);
        const unsigned count = info[2];
        if ((info[0] & 7) != 1) {
            return worked_out | system_walks;
        }
        if (primary && (info[3] & 0xF) != 0) {
            if ((info[3] & 0xF) != rbp) {
                return worked_out | system_walks;
            }
            s.framed = true;
            s.frame_adjust = std::uint64_t(info[3] >> 4) * 16;
        }
        const unsigned char* const codes = info + 4;
        const auto slot = [codes](std::size_t i) { return std::uint64_t(codes[2 * i] | codes[2 * i + 1] << 8); };
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char op = codes[2 * i + 1] & 0xF;
            const unsigned char reg = codes[2 * i + 1] >> 4;
            switch (op) {
            case op_push_nonvol:
                if (reg == rbp) {
                    s.saved_rbp_at = offset / 8 + 1;
                }
                offset += 8;
                break;
            case op_alloc_large:
                offset += reg == 0 ? slot(i + 1) * 8 : slot(i + 1) | slot(i + 2) << 16;
                i += reg == 0 ? 1 : 2;
                break;
            case op_alloc_small:
                offset += std::uint64_t(reg) * 8 + 8;
                break;
            case op_set_fpreg:
                // What lies above the frame pointer is counted from it.
                offset = 0;
                break;
            case op_save_nonvol:
            case op_save_nonvol_far: {
                const std::uint64_t at = op == op_save_nonvol ? slot(i + 1) * 8 : slot(i + 1) | slot(i + 2) << 16;
                if (reg == rbp) {
                    if (at % 8 != 0) {
                        return worked_out | system_walks;
                    }
                    s.saved_rbp_at = at / 8 + 1;
                }
                i += op == op_save_nonvol ? 1 : 2;
                break;
            }
            case op_save_xmm128:
                i += 1;
                break;
            case op_save_xmm128_far:
                i += 2;
                break;
            default:
                return worked_out | system_walks;
            }
        }
        if (((info[0] >> 3) & chained_info) == 0) {
            break;
        }
        function = reinterpret_cast<const RUNTIME_FUNCTION*>(codes + std::size_t(2) * ((count + 1) & ~1u));
    }
    s.return_at = offset;
    return pack(s);
}

// The steps, by return address, in open addressing; past their room a step
// is worked out each time.
constexpr std::size_t step_slots = 4096;
constexpr std::size_t probes = 16;
std::atomic<DWORD64> step_pcs[step_slots];
std::atomic<std::uint64_t> steps[step_slots];

std::uint64_t step_of(DWORD64 pc)
{
    std::size_t at = std::size_t((pc * 0x9E3779B97F4A7C15ull) >> 52) % step_slots;
    for (std::size_t probe = 0; probe < probes; ++probe, at = (at + 1) % step_slots) {
        DWORD64 kept = step_pcs[at].load(std::memory_order_acquire);
        if (kept == pc) {
            const std::uint64_t known = steps[at].load(std::memory_order_acquire);
            return known != 0 ? known : work_out(pc);
        }
        if (kept == 0 && step_pcs[at].compare_exchange_strong(kept, pc, std::memory_order_acq_rel)) {
            const std::uint64_t known = work_out(pc);
            steps[at].store(known, std::memory_order_release);
            return known;
        }
        if (kept == pc) {
            return work_out(pc);
        }
    }
    return work_out(pc);
}

} // namespace

std::uint32_t walk_stack(void** frames, std::uint32_t count) noexcept
{
    CONTEXT context;
    RtlCaptureContext(&context);
    // The thread's information block, which NtCurrentTeb() reads the same way
    // (its own read of gs trips the compiler's bounds check).
    const NT_TIB* tib = nullptr;
    asm("movq %%gs:0x30, %0" : "=r"(tib));
    const auto low = reinterpret_cast<DWORD64>(tib->StackLimit);
    const auto high = reinterpret_cast<DWORD64>(tib->StackBase);
    const auto on_stack = [low, high](DWORD64 address) { return address >= low && address + 8 <= high; };
    DWORD64 pc = context.Rip;
    DWORD64 sp = context.Rsp;
    DWORD64 bp = context.Rbp;
    std::uint32_t walked = 0;
    while (walked < count) {
        const std::uint64_t s = step_of(pc);
        if ((s & chain_ends) != 0) {
            break;
        }
        const DWORD64 origin = (s & from_frame_pointer) != 0 ? bp - ((s >> 4) & 0xF) * 16 : sp;
        const DWORD64 return_at = origin + ((s >> 8) & (offset_limit - 1)) * 8;
        const std::uint64_t saved = s >> (8 + offset_bits);
        if ((s & system_walks) != 0 || !on_stack(origin) || !on_stack(return_at) || return_at < sp ||
            (saved != 0 && !on_stack(origin + (saved - 1) * 8))) {
            return RtlCaptureStackBackTrace(1, count, frames, nullptr);
        }
        if (saved != 0) {
            bp = *at_address<DWORD64>(origin + (saved - 1) * 8);
        }
        pc = *at_address<DWORD64>(return_at);
        sp = return_at + 8;
        if (pc == 0) {
            break;
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr): a return address, read from the stack as a word.
        frames[walked++] = reinterpret_cast<void*>(pc);
    }
    return walked;
}

#else

std::uint32_t walk_stack(void** frames, std::uint32_t count) noexcept
{
    return RtlCaptureStackBackTrace(1, count, frames, nullptr);
}

#endif

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif
