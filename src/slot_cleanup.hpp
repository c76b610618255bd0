// What the module entry routine (src/exit_hooks.cpp) asks of the thread
// slots (src/tss.cpp); never exported.
#ifndef TORQA_SRC_SLOT_CLEANUP_HPP
#define TORQA_SRC_SLOT_CLEANUP_HPP

namespace torqa {
namespace detail {

// A further cleanup run for the calling thread, made once its exit functions
// have all run: it cleans up the values that exit functions stored after the
// thread's own cleanup run, under the same rules. For a thread that holds no
// such value it reads one storage slot and does nothing else.
void run_late_cleanups();

// Frees the registries' storage index if it was allocated: at a process
// detach made by FreeLibrary, after the unloading thread's cleanups.
void free_registry_index();

} // namespace detail
} // namespace torqa

#endif
