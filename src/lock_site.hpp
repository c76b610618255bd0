// Where a lock was taken, as the debug build's lock checks keep it and their
// reports cite it.
#ifndef TORQA_SRC_LOCK_SITE_HPP
#define TORQA_SRC_LOCK_SITE_HPP

#ifndef NDEBUG

#include <cstdint>

namespace torqa {
namespace detail {
namespace lock_check {

constexpr unsigned chain_length = 10;
// Where an acquisition was made: the file and line of the caller's code
// where it was built without NDEBUG (else none), and the return addresses
// from the first one outside this module.
struct site {
    const char* file;
    std::uint32_t line;
    void* chain[chain_length];
};

} // namespace lock_check
} // namespace detail
} // namespace torqa

#endif

#endif
