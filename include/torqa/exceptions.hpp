/// @file
/// The exceptions that torqa's threading classes throw.
#ifndef TORQA_EXCEPTIONS_HPP
#define TORQA_EXCEPTIONS_HPP

#include <torqa/config.hpp>

#include <stdexcept>

namespace torqa {

/// Misuse of a lock: a holder asked to lock while it holds its mutex, or to
/// unlock while it does not, and a condition wait through a holder that does
/// not hold its mutex. what() is "thread lock error".
class TORQA_API lock_error : public std::logic_error {
public:
    /// Throws the allocator's exception if the message cannot be stored.
    lock_error();
    /// Copies the message; throws nothing.
    lock_error(const lock_error& other);
    /// Copies the message; throws nothing.
    lock_error& operator=(const lock_error& other);
    /// Throws nothing.
    ~lock_error() override;
};

/// A constructor could not obtain its operating-system object, or the
/// storage for it. The thrower has released whatever it had acquired.
/// what() is "thread resource error".
class TORQA_API thread_resource_error : public std::runtime_error {
public:
    /// Throws the allocator's exception if the message cannot be stored.
    thread_resource_error();
    /// Copies the message; throws nothing.
    thread_resource_error(const thread_resource_error& other);
    /// Copies the message; throws nothing.
    thread_resource_error& operator=(const thread_resource_error& other);
    /// Throws nothing.
    ~thread_resource_error() override;
};

} // namespace torqa

#endif
