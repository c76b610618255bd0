/// @file
/// A public header with one name left undocumented, and an undocumented
/// implementation name that the reference leaves out.
namespace torqa {

/// Documented, so it passes.
void documented_probe();

void undocumented_probe();

namespace detail {
void implementation_probe();
} // namespace detail

} // namespace torqa
