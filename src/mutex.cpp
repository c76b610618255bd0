#include <torqa/mutex.hpp>

#include <windows.h>

namespace torqa {

mutex::mutex()
    : m_section(nullptr)
{
    try {
        m_section = new CRITICAL_SECTION;
    } catch (...) {
        // Reported below as the library's own error.
    }
    if (m_section == nullptr) {
        throw thread_resource_error();
    }
    InitializeCriticalSection(m_section);
}

mutex::~mutex()
{
    DeleteCriticalSection(m_section);
    delete m_section;
}

void mutex::do_lock()
{
    EnterCriticalSection(m_section);
}

void mutex::do_unlock()
{
    LeaveCriticalSection(m_section);
}

void mutex::do_lock(hold_state&)
{
    do_lock();
}

void mutex::do_unlock(hold_state&)
{
    do_unlock();
}

} // namespace torqa
