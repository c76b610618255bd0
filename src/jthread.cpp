/*
 * Pairs a thread with its stop source and moves the two together; destroying or overwriting a
 * joinable object first requests a stop, then joins.
 */
#include <torqa/jthread.hpp>

#include <utility>

namespace torqa {

jthread::jthread() noexcept
    : m_stop(nostopstate)
{
    // A default thread describes the calling thread; moved from, none.
    const thread none(std::move(static_cast<thread&>(*this)));
}

jthread::~jthread()
{
    // The request must precede the join, which could otherwise wait forever on a function that
    // ends only when asked to stop.
    if (joinable()) {
        request_stop();
        join();
    }
}

jthread::jthread(jthread&& other) noexcept
    : thread(std::move(static_cast<thread&>(other)))
    , m_stop(std::move(other.m_stop))
{
}

jthread& jthread::operator=(jthread&& other) noexcept
{
    if (this != &other) {
        if (joinable()) {
            request_stop();
            join();
        }
        thread::operator=(std::move(static_cast<thread&>(other)));
        // Replaced only after the join, so that the request above reaches the old thread's stop
        // state.
        m_stop = std::move(other.m_stop);
    }
    return *this;
}

stop_source jthread::get_stop_source() const noexcept
{
    return m_stop;
}

stop_token jthread::get_stop_token() const noexcept
{
    return m_stop.get_token();
}

bool jthread::request_stop() noexcept
{
    return m_stop.request_stop();
}

void jthread::swap(jthread& other) noexcept
{
    m_stop.swap(other.m_stop);
    thread& mine = *this;
    thread& theirs = other;
    thread held(std::move(mine));
    mine = std::move(theirs);
    theirs = std::move(held);
}

} // namespace torqa
