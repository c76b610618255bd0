// torqa's operations whose imported calls are counted, with the number of
// kernel-object calls that the design's steps make for each.
#include "cases.hpp"

namespace torqa_bench {

void add_kernel_count_cases(std::vector<count_case>&) {}

} // namespace torqa_bench
