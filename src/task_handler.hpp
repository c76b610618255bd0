// The process's task handler, as the futures and the pools call it.
#ifndef TORQA_SRC_TASK_HANDLER_HPP
#define TORQA_SRC_TASK_HANDLER_HPP

#include <exception>

namespace torqa {
namespace detail {

// Tells the handler set by set_task_exception_handler() of `lost`, from the
// pool named `origin` (null for none); what the handler throws is dropped.
void tell_task_handler(const std::exception_ptr& lost, const char* origin) noexcept;

} // namespace detail
} // namespace torqa

#endif
