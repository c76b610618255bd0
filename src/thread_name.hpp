// The name a thread was given with set_name(), for the library's own
// reports of what happened on it.
#ifndef TORQA_SRC_THREAD_NAME_HPP
#define TORQA_SRC_THREAD_NAME_HPP

#include <cstddef>

namespace torqa {
namespace detail {

// Writes the calling thread's name, as UTF-8 ending in a null character, to
// `buffer` of `size` bytes, cut between characters where it does not fit;
// returns its length in bytes. 0, with an empty string, where the thread has
// no name or the system keeps none. Never throws.
std::size_t current_thread_name(char* buffer, std::size_t size) noexcept;

} // namespace detail
} // namespace torqa

#endif
