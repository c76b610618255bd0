// Workers that stop when asked and never fail silently: jthreads take jobs
// from a queue, waiting on a condition with their stop token; one job is
// broken and throws. The workers' destructors stop and join them; the broken
// job's exception reaches the joining thread, and a worker that would not
// stop in time would show as a timed join that gives up.
#include "common.hpp"

#include <torqa/condition.hpp>
#include <torqa/jthread.hpp>
#include <torqa/mutex.hpp>
#include <torqa/stop_token.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int jobs = 40;
constexpr int broken_job = 17;
constexpr int workers = 3;

class job_queue {
public:
    void push(int job)
    {
        {
            torqa::mutex::holder h(m_mutex);
            m_jobs.push_back(job);
        }
        m_changed.notify_one();
    }

    // The next job; false once a stop is requested and no job is left.
    bool pop(const torqa::stop_token& stop, int& job)
    {
        torqa::mutex::holder h(m_mutex);
        if (!m_changed.wait(h, stop, [&] { return !m_jobs.empty(); })) {
            return false;
        }
        job = m_jobs.front();
        m_jobs.pop_front();
        return true;
    }

    void done()
    {
        torqa::mutex::holder h(m_mutex);
        ++m_done;
    }

    int done_count()
    {
        torqa::mutex::holder h(m_mutex);
        return m_done;
    }

private:
    torqa::mutex m_mutex;
    torqa::condition m_changed;
    std::deque<int> m_jobs;
    int m_done = 0;
};

void work(const torqa::stop_token& stop, job_queue& queue)
{
    int job = 0;
    while (queue.pop(stop, job)) {
        if (job == broken_job) {
            throw std::runtime_error("job 17 is broken");
        }
        queue.done();
    }
}

void ignore_escaped(std::exception_ptr, torqa::thread::id, const char*) {}

} // namespace

int main()
{
    example::verdict verdict("stoppable_workers");
    // This example reports the broken job itself.
    const torqa::thread_exception_handler previous = torqa::set_thread_exception_handler(&ignore_escaped);
    job_queue queue;
    std::exception_ptr broken;
    {
        std::vector<torqa::jthread> pool;
        for (int i = 0; i < workers; ++i) {
            pool.emplace_back(work, std::ref(queue));
        }
        for (int job = 0; job < jobs; ++job) {
            queue.push(job);
        }
        // Let the pool drain the queue, then ask every worker to stop.
        const auto deadline = example::clock::now() + std::chrono::seconds(30);
        while (queue.done_count() < jobs - 1 && example::clock::now() < deadline) {
            torqa::thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (torqa::jthread& worker : pool) {
            worker.request_stop();
        }
        for (torqa::jthread& worker : pool) {
            verdict.check(worker.try_join_for(std::chrono::seconds(30)), "a worker stops when asked");
            if (worker.exception() != nullptr) {
                verdict.check(broken == nullptr, "only one worker ends by an exception");
                broken = worker.exception();
            }
        }
    }
    torqa::set_thread_exception_handler(previous);
    verdict.check(queue.done_count() == jobs - 1, "every other job is done");
    bool reported = false;
    try {
        if (broken != nullptr) {
            std::rethrow_exception(broken);
        }
    } catch (const std::runtime_error& e) {
        reported = std::string(e.what()) == "job 17 is broken";
    }
    verdict.check(reported, "the broken job's exception reaches the joining thread");
    return verdict.exit_code();
}
