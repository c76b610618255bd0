/*
 * Defines the special members of two exception types, whose default constructors each hand a fixed
 * message to the standard base class, for what() to return.
 */
#include <torqa/exceptions.hpp>

namespace torqa {

lock_error::lock_error()
    : std::logic_error("thread lock error")
{
}
// Being defaulted here, outside the class, the copy operations count as user-provided.
lock_error::lock_error(const lock_error& other) = default;
lock_error& lock_error::operator=(const lock_error& other) = default;
lock_error::~lock_error() = default;

thread_resource_error::thread_resource_error()
    : std::runtime_error("thread resource error")
{
}
thread_resource_error::thread_resource_error(const thread_resource_error& other) = default;
thread_resource_error& thread_resource_error::operator=(const thread_resource_error& other) = default;
thread_resource_error::~thread_resource_error() = default;

} // namespace torqa
