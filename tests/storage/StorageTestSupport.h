/*
 * Helpers for the storage tests: a self-removing directory, whole-file reading and writing,
 * repeatable test data, and a check on thrown exceptions. Test data is made with bytesOf or
 * patternBytes and placed under a TempDir, which has to outlive whatever uses its paths.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "errors/Exception.h"

namespace trimora::test {

// A fresh directory under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trm-storage-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = buffer.data();
    }
    ~TempDir() {
        // Selects the overload that reports errors instead of throwing, since this runs in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return (dir / name).string(); }

private:
    std::filesystem::path dir;
};

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Deterministic, non-repeating filler so misplaced bytes are noticed.
inline std::vector<uint8_t> patternBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    // Unsigned arithmetic wraps, so equal seeds give equal bytes everywhere, and a shorter count
    // gives a prefix of a longer one.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// The message of the exception fn throws, which must be of class E.
template <class E, class Fn>
std::string messageOf(Fn&& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        // The typeid test also rejects classes derived from E. The failure is not fatal, so the
        // message is still returned for comparison.
        if (dynamic_cast<const E*>(&e) == nullptr || typeid(e) != typeid(E)) {
            ADD_FAILURE() << "unexpected exception class: " << e.getMessage();
        }
        return e.getMessage();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

}  // namespace trimora::test
