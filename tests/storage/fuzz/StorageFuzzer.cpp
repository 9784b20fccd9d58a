// libFuzzer harness for the storage layer: any input must end in success or
// in an Exception, never in a crash, a sanitizer report or a hang.
// Build and run: tests/storage/fuzz/run-fuzzer.sh [seconds]

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "errors/Exception.h"
#include "storage/OLEStorage.h"

namespace {

// A memory file reachable by path, as the storage layer opens paths.
class MemoryFile {
public:
    explicit MemoryFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile() { ::close(fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
    void fill(const uint8_t* data, size_t size) const {
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
            std::abort();
        }
    }

private:
    int fd;
};

void exercise(const std::string& input, const std::string& output) {
    trimora::OLEStorage storage;
    storage.open(input);
    for (const char* name : {"Current User", "PowerPoint Document", "\x05SummaryInformation"}) {
        trimora::OLEStream stream;
        if (!stream.open(storage, name)) {
            continue;
        }
        uint8_t buffer[4096];
        uint64_t left = stream.getSize();
        while (left > 0) {
            left -= stream.read(buffer, sizeof buffer);
        }
    }
    storage.create(output);
    storage.copyRemainingElements();
    storage.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile input("fuzz-input");
    static MemoryFile output("fuzz-output");
    input.fill(data, size);
    try {
        exercise(input.path(), output.path());
    } catch (const trimora::Exception&) {
        // Refusing the input is a correct answer.
    }
    return 0;
}
