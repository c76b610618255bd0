// The return addresses of the calling thread, for the debug build's lock
// reports, which take them at every acquisition. On i686 the stack is walked
// by its frame pointers, which is cheap. On x86_64 a frame is undone by its
// function's unwind data; finding and reading that data is what costs, so
// each return address's way to its caller's frame is worked out once and
// kept: a frame is then two loads, and the chain is as exact as a full
// walk's.
#ifndef TORQA_SRC_STACK_WALK_HPP
#define TORQA_SRC_STACK_WALK_HPP

#ifndef NDEBUG

#include <cstdint>

namespace torqa {
namespace detail {
namespace lock_check {

// Fills `frames` with up to `count` return addresses, from the one into the
// caller of walk_stack() outwards; returns how many. Never throws.
std::uint32_t walk_stack(void** frames, std::uint32_t count) noexcept;

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif

#endif
