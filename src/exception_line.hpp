// The one line on standard error with which the debug DLL's default handlers
// tell of an exception nobody took, since the process goes on as if it had
// not happened.
#ifndef TORQA_SRC_EXCEPTION_LINE_HPP
#define TORQA_SRC_EXCEPTION_LINE_HPP

#include <cstdio>
#include <exception>
#include <utility>

namespace torqa {
namespace detail {

// Writes "<prefix>: <what the exception says>" as one line, cut short if it
// must be. The text is written inside the catch, while the exception object
// is sure to live.
inline void write_exception_line(const char* prefix, std::exception_ptr exception) noexcept
{
    const auto write = [prefix](const char* what) {
        char line[512];
        const int length = std::snprintf(line, sizeof line, "%s: %s\n", prefix, what);
        if (length >= int(sizeof line)) {
            // Cut short, the line still ends: one write, one line.
            line[sizeof line - 2] = '\n';
        }
        static_cast<void>(std::fputs(line, stderr));
        static_cast<void>(std::fflush(stderr));
    };
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const std::exception& e) {
        write(e.what());
    } catch (...) {
        write("an exception of a type not derived from std::exception");
    }
}

} // namespace detail
} // namespace torqa

#endif
