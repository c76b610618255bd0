// The library's check of OS call results: in a debug build a failed check is
// reported through the run time's _assert (expression text, source file,
// line) and, when that returns, the operation goes on. Compiled out under
// NDEBUG, where the expression is not evaluated.
#ifndef TORQA_SRC_ASSERT_HPP
#define TORQA_SRC_ASSERT_HPP

#include <assert.h>

#ifdef NDEBUG
#define TORQA_ASSERT(expression) ((void)sizeof(expression))
#else
#define TORQA_ASSERT(expression) ((expression) ? (void)0 : _assert(#expression, __FILE__, __LINE__))
#endif

#endif
