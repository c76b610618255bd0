// Sweeps the failure points of one operation of torqa.dll: for each class of
// resource call, its 1st, 2nd, ... call fails, until a run of the operation
// no longer reaches the failure. Every run must give a documented outcome and
// leave nothing behind, and a normal run after it must succeed.
#ifndef TORQA_TESTS_SUPPORT_SWEEP_HPP
#define TORQA_TESTS_SUPPORT_SWEEP_HPP

#include "inject.hpp"

#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace torqa_test {

// How one run of an operation ended: "done", or a failure: the name of what
// it threw ("thread_resource_error", "lock_error", "bad_alloc") or its failure
// result ("false", "-1").
using outcome = std::string;

// Runs `body` and names what it threw; "done" when it threw nothing.
outcome thrown_by(const std::function<void()>& body);

// What an operation that has just returned gave: `got`, checked so that a
// success never hides a call of it that failed; for operations whose run
// goes on after they return (a thread's exit work), where a failure reached
// later may leave their success standing.
outcome reported(const resource_account& account, const outcome& got);

// Runs `operation` with the account's chosen failure armed, and names what
// it threw.
outcome attempt(resource_account& account, const std::function<void()>& operation);

// "done" for an operation's true result, "false" for false.
outcome result_of(bool succeeded);

// One operation that can fail, with its documented outcomes.
struct sweep_row {
    std::string name;
    // One run. It calls account.fail_from_here() just before the operation
    // and account.stop_failing() just after it, so that what it does around
    // the operation never fails; it then checks (with the test framework)
    // that what the operation made is usable or was never made, releases it
    // all and joins its threads. Returns the operation's outcome.
    std::function<outcome(resource_account& account)> run;
    // For each class of call the operation makes, every outcome that a
    // failure of one of them may give; a failure of any other class, and a
    // class listed here that the operation never calls, is a fault.
    std::map<resource_call, std::set<outcome>> failures;
};

// Names the row in the test framework's messages.
void PrintTo(const sweep_row& row, std::ostream* out);

// What one class of calls gave in a row's sweep.
struct sweep_cell {
    resource_call which;
    // The calls of the class that the operation makes: the N that failed.
    long failure_points = 0;
    std::set<outcome> outcomes;
    // Debug assertions the failures made the library report.
    std::set<std::string> assertions;
};

// Upper bound of every wait in a sweep; only a broken library gets near it.
constexpr DWORD sweep_patience_ms = 30000;

// Sweeps every class for `row`, reporting each fault through the test
// framework: an outcome not documented, a run that does not end with every
// handle closed, every block freed and every TLS index freed, threads that do
// not end, or a normal run afterwards that fails or makes assertions.
std::vector<sweep_cell> sweep(const sweep_row& row);

// One line of the sweep table: each class the row touches with its failure
// points and outcomes.
std::string table_line(const sweep_row& row, const std::vector<sweep_cell>& cells);

} // namespace torqa_test

#endif
