/*
 * Points the process environment at a fresh folder before a test and puts it back after it, with
 * `folder` and `savedTmpdir` carrying the state between the two steps. The helpers derive their
 * paths from `folder`, so they are of use only once SetUp() has filled it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace trimora::testing_io {

// A private temporary folder named by TMPDIR for the duration of a test, so
// tests see only their own files; TMPDIR is restored afterwards.
class PrivateTmpdirTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) {
            savedTmpdir = old;
        }
        // mkdtemp() replaces the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/trimora-io-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        setenv("TMPDIR", folder.c_str(), 1);
    }

    void TearDown() override {
        if (savedTmpdir) {
            setenv("TMPDIR", savedTmpdir->c_str(), 1);
        } else {
            // No saved value means that the variable was unset before, which differs from being
            // set to an empty string.
            unsetenv("TMPDIR");
        }
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Counts direct entries without descending, so a subfolder counts as one.
    size_t filesInFolder() const {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
            ++count;
        }
        return count;
    }

    std::string pathOf(const std::string& name) const { return folder + "/" + name; }

    std::string makeFile(const std::string& name, const std::vector<uint8_t>& content) const {
        std::string path = pathOf(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        return path;
    }

    static std::vector<uint8_t> contentOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string folder;

private:
    std::optional<std::string> savedTmpdir;
};

}  // namespace trimora::testing_io
