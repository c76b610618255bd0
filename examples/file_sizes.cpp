// A fan-out and fan-in on the default pool: the size of every file in the
// program's own folder is read by a task of its own, through torqa::async,
// and the caller adds them up. One task is given a file that does not
// exist: its exception reaches the caller through its future, and the other
// sizes still add up, checked against a serial scan.
#include "common.hpp"

#include <torqa/future.hpp>
#include <torqa/thread_pool.hpp>

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The folder this program runs from, ending in a separator.
std::string own_folder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string whole(path, length);
    return whole.substr(0, whole.find_last_of("\\/") + 1);
}

std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(folder + found.cFileName);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

// Throws std::runtime_error naming the file when it cannot be read.
std::uint64_t size_of(const std::string& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) {
        throw std::runtime_error("cannot read the size of " + file);
    }
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

} // namespace

int main()
{
    example::verdict verdict("file_sizes");
    const std::string folder = own_folder();
    std::vector<std::string> files = files_in(folder);
    std::uint64_t serial = 0;
    for (const std::string& file : files) {
        serial += size_of(file);
    }
    const std::string missing = folder + "no such file.bin";
    files.push_back(missing);

    // Fan out: one task per file, on the pool that async() uses.
    std::vector<torqa::future<std::uint64_t>> sizes;
    for (const std::string& file : files) {
        sizes.push_back(torqa::async(size_of, file));
    }

    // Fan in: every future is read, the failing one included.
    std::uint64_t total = 0;
    int failures = 0;
    std::string message;
    for (torqa::future<std::uint64_t>& size : sizes) {
        try {
            total += size.get();
        } catch (const std::runtime_error& e) {
            ++failures;
            message = e.what();
        }
    }
    std::printf("file_sizes: %u files, %llu bytes, on %u workers of \"%s\"\n", unsigned(files.size() - 1),
                static_cast<unsigned long long>(total), torqa::default_pool().size(), torqa::default_pool().name());
    std::printf("file_sizes: the failing task said: %s\n", message.c_str());
    verdict.check(files.size() > 1, "the folder has files to scan");
    verdict.check(total == serial, "the sizes add up to the serial scan's");
    verdict.check(failures == 1 && message == "cannot read the size of " + missing,
                  "the one failing task's exception reached the caller");
    return verdict.exit_code();
}
