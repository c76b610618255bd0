// The task tests' recording handler of lost exceptions.
#ifndef TORQA_TESTS_TASK_SUPPORT_HPP
#define TORQA_TESTS_TASK_SUPPORT_HPP

#include <torqa/future.hpp>

#include "thread_support.hpp"

#include <windows.h>

#include <exception>
#include <string>
#include <vector>

namespace torqa_test {

// One call of the task handler under test.
struct lost_call {
    std::exception_ptr lost;
    std::string origin; // "(none)" for a null origin
    DWORD thread;
};

// Installs a handler that records each call for the object's life, and puts
// the one it replaced back.
class recording_task_handler {
public:
    recording_task_handler()
        : m_previous(torqa::set_task_exception_handler(&record))
    {
        s_calls = &m_calls;
    }
    ~recording_task_handler()
    {
        torqa::set_task_exception_handler(m_previous);
        s_calls = nullptr;
    }
    recording_task_handler(const recording_task_handler&) = delete;
    recording_task_handler& operator=(const recording_task_handler&) = delete;

    std::vector<lost_call> calls() const
    {
        return s_lock.under([&] { return m_calls; });
    }

private:
    static void record(std::exception_ptr lost, const char* origin)
    {
        s_lock.under([&] {
            s_calls->push_back({std::move(lost), origin == nullptr ? "(none)" : origin, GetCurrentThreadId()});
        });
    }

    static inline std::vector<lost_call>* s_calls = nullptr;
    static inline record_lock s_lock;
    torqa::task_exception_handler m_previous;
    std::vector<lost_call> m_calls;
};

} // namespace torqa_test

#endif
