// The library's check of OS call results: in a debug build a failed check is
// reported through the run time's _assert (expression text, source file,
// line) and, when that returns, the operation goes on. Compiled out under
// NDEBUG, where the expression is not evaluated. TORQA_ASSERT_AT reports a
// place given by the caller, for checks written once on behalf of others.
#ifndef TORQA_SRC_ASSERT_HPP
#define TORQA_SRC_ASSERT_HPP

#include <assert.h>

// The text is taken before the expression's macros are expanded.
#define TORQA_ASSERT(expression) TORQA_CHECK(expression, #expression, __FILE__, __LINE__)
#define TORQA_ASSERT_AT(expression, file, line) TORQA_CHECK(expression, #expression, file, line)

#ifdef NDEBUG
#define TORQA_CHECK(expression, text, file, line) ((void)sizeof(expression), (void)(file), (void)(line))
#elif defined(TORQA_BUILDING)
namespace torqa {
namespace detail {
namespace lock_check {
// _assert, unless a lock-check report is ending the process: then the
// failures it causes on other threads would only follow the report.
void check_failed(const char* text, const char* file, unsigned line);
} // namespace lock_check
} // namespace detail
} // namespace torqa
#define TORQA_CHECK(expression, text, file, line)                                                                      \
    ((expression) ? (void)0 : ::torqa::detail::lock_check::check_failed(text, file, line))
#else
#define TORQA_CHECK(expression, text, file, line) ((expression) ? (void)0 : _assert(text, file, line))
#endif

#endif
