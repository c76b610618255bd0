// The common base of torqa's classes that own an OS object or a hold on one.
#ifndef TORQA_DETAIL_NONCOPYABLE_HPP
#define TORQA_DETAIL_NONCOPYABLE_HPP

namespace torqa {
namespace detail {

/// Base of every class that owns an OS object or a hold on one: such objects
/// can be neither copied nor assigned.
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

} // namespace detail
} // namespace torqa

#endif
