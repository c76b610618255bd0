/*
 * Fails one resource call at a time in runs of a row's operation and checks every outcome. sweep()
 * shares one resource_account among its runs: fail_nth chooses the call, the row arms it, directly
 * or through attempt(), and failure_reached() then decides whether to go on to the next call or to
 * the next class. A run that reached its failure is followed by one with no failure chosen, so
 * that lasting damage shows. The cells gathered this way are what table_line() prints.
 */
#include "sweep.hpp"

#include <torqa/exceptions.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <sstream>

namespace torqa_test {
namespace {

// No operation makes more calls of one class than this; a sweep that gets
// here is a failure that never ends the operation.
constexpr long most_failure_points = 200;

// The process's handle count, where the platform reports it; Wine answers
// but always with 0, so the cross-check is made only when creating a handle
// moves the count.
class handle_count {
public:
    handle_count()
    {
        const DWORD before = read();
        const HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Both reads give 0 where the count is not kept or cannot be read, and 0 is not 0 + 1, so
        // reported() is then false.
        m_reported = read() == before + 1;
        CloseHandle(probe);
    }
    bool reported() const { return m_reported; }
    static DWORD read()
    {
        DWORD count = 0;
        return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
    }

private:
    bool m_reported;
};

std::string joined(const std::set<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts) {
        all += (all.empty() ? "" : ", ") + text;
    }
    return all;
}

// One run of the row, checked for what it leaves behind.
outcome checked_run(const sweep_row& row, resource_account& account, const handle_count& handles,
                    const std::string& what)
{
    account.clear();
    const DWORD handles_before = handle_count::read();
    const outcome got = row.run(account);
    // Disarms once more in case the row returned with the failure still armed; the checks below
    // must not run into it.
    account.stop_failing();
    // The balance is taken only after the threads have ended, since a running thread may still
    // hold or release resources.
    EXPECT_TRUE(account.threads_ended(sweep_patience_ms)) << what << ": a thread did not end";
    EXPECT_EQ(account.imbalance(), "") << what;
    if (handles.reported()) {
        EXPECT_EQ(handle_count::read(), handles_before) << what << ": the process's handle count moved";
    }
    return got;
}

} // namespace

outcome thrown_by(const std::function<void()>& body)
{
    // C++ takes the first handler that matches, so the named types must stand before
    // std::exception, from which std::bad_alloc derives.
    try {
        body();
    } catch (const torqa::thread_resource_error&) {
        return "thread_resource_error";
    } catch (const torqa::lock_error&) {
        return "lock_error";
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    } catch (...) {
        return "unknown exception";
    }
    return "done";
}

outcome reported(const resource_account& account, const outcome& got)
{
    EXPECT_FALSE(got == "done" && account.failure_reached()) << "a failure reported as success";
    return got;
}

outcome attempt(resource_account& account, const std::function<void()>& operation)
{
    account.fail_from_here();
    // thrown_by() lets no exception out, so the failure is disarmed however the operation ends.
    const outcome got = thrown_by(operation);
    account.stop_failing();
    return got;
}

outcome result_of(bool succeeded)
{
    return succeeded ? "done" : "false";
}

void PrintTo(const sweep_row& row, std::ostream* out)
{
    *out << row.name;
}

std::vector<sweep_cell> sweep(const sweep_row& row)
{
    const handle_count handles;
    std::unique_ptr<assertion_recorder> recorder;
    // An import_patch throws when the module lacks the import, so the recorder exists only where
    // the library can report assertions.
    if (imports("_assert")) {
        recorder = std::make_unique<assertion_recorder>();
    }
    resource_account account;
    std::vector<sweep_cell> cells;
    for (resource_call which : every_resource_call) {
        sweep_cell cell;
        cell.which = which;
        const auto documented = row.failures.find(which);
        // The loop has no bound of its own: an operation with three calls of the class fails at n
        // = 1, 2 and 3, misses at n = 4 and leaves failure_points at 3.
        for (long n = 1;; ++n) {
            std::ostringstream what;
            what << row.name << ", " << name_of(which) << " call " << n << " failing";
            // Names the run in the row's own checks.
            SCOPED_TRACE(what.str());
            if (n > most_failure_points) {
                ADD_FAILURE() << what.str() << ": the operation never stops reaching failures";
                break;
            }
            account.fail_nth(which, n);
            const outcome got = checked_run(row, account, handles, what.str());
            if (recorder) {
                for (const std::string& expression : recorder->expressions()) {
                    cell.assertions.insert(expression);
                }
                recorder->clear();
            }
            // Fewer than n calls were made, so nothing failed in this run and it has to succeed.
            if (!account.failure_reached()) {
                EXPECT_EQ(got, "done") << what.str() << ": the failure was not reached";
                break;
            }
            cell.failure_points = n;
            cell.outcomes.insert(got);
            if (documented == row.failures.end()) {
                ADD_FAILURE() << what.str() << ": the operation makes a call of this class, gave " << got;
            } else {
                EXPECT_EQ(documented->second.count(got), 1u) << what.str() << ": undocumented outcome " << got;
            }
            // With n = 0 no call is chosen, so even a row that arms the account gets a normal run.
            account.fail_nth(which, 0);
            EXPECT_EQ(checked_run(row, account, handles, what.str() + ", then a normal run"), "done") << what.str();
            if (recorder) {
                EXPECT_EQ(recorder->expressions(), std::vector<std::string>{})
                    << what.str() << ": a normal run made assertions";
                recorder->clear();
            }
        }
        if (documented != row.failures.end()) {
            EXPECT_NE(cell.failure_points, 0)
                << row.name << " documents failures of " << name_of(which) << " but makes no such call";
        }
        cells.push_back(cell);
    }
    return cells;
}

std::string table_line(const sweep_row& row, const std::vector<sweep_cell>& cells)
{
    std::ostringstream line;
    line << "| " << row.name << " |";
    for (const sweep_cell& cell : cells) {
        // A class that the operation never called would only add an empty entry.
        if (cell.failure_points == 0) {
            continue;
        }
        // Sets keep their texts sorted, so the same outcomes give the same line: two failing calls
        // that gave false and bad_alloc print as "x2: bad_alloc, false".
        line << ' ' << name_of(cell.which) << " x" << cell.failure_points << ": " << joined(cell.outcomes);
        if (!cell.assertions.empty()) {
            line << " (asserts " << joined(cell.assertions) << ")";
        }
        line << ';';
    }
    line << " |";
    return line.str();
}

} // namespace torqa_test
