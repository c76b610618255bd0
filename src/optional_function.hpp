// A kernel32 function that not every Windows has, looked up at run time so
// that the DLL loads everywhere; null where it is missing.
#ifndef TORQA_SRC_OPTIONAL_FUNCTION_HPP
#define TORQA_SRC_OPTIONAL_FUNCTION_HPP

#include <windows.h>

#include <initializer_list>

namespace torqa {
namespace detail {

template <class Function> Function optional_system_function(const char* name)
{
    for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
        const HMODULE loaded = GetModuleHandleW(module);
        FARPROC found = loaded == nullptr ? nullptr : GetProcAddress(loaded, name);
        if (found != nullptr) {
            return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
        }
    }
    return nullptr;
}

} // namespace detail
} // namespace torqa

#endif
