/*
 * Sets up private folders, stored streams and corpus lists for tests, and reads written .ppt files
 * back for assertions. A ScratchDir points TMPDIR at its own folder until it is destroyed, so it
 * has to outlive whatever a test writes there. Reading back goes from the compound file to its two
 * main streams, then through the edit offset in the Current User stream to the persist directory,
 * and from there to one parsed record tree per persist id. Failures throw std::runtime_error,
 * except where a missing corpus or Python module lets a test skip.
 */
#include "support/TestFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "io/LittleEndian.h"

namespace trimora::test {

ScratchDir::ScratchDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/trimora-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    dir = buffer.data();
    if (const char* old = std::getenv("TMPDIR")) {
        hadTmpdir = true;
        // Copied into a string before setenv below, which may invalidate the pointer getenv
        // returned.
        savedTmpdir = old;
    }
    setenv("TMPDIR", dir.c_str(), 1);
}

ScratchDir::~ScratchDir() {
    if (hadTmpdir) {
        setenv("TMPDIR", savedTmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> ScratchDir::temporaryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("trm", 0) == 0) names.push_back(name);
    }
    // Unnamed temporary files have no entry; the descriptors that hold them
    // show them as "<folder>/#<inode> (deleted)".
    std::set<std::string> unnamed;
    // Where /proc is missing the error code leaves the loop empty, and a descriptor that can't be
    // resolved gives an empty target that matches nothing. The set counts a file once even when
    // several descriptors hold it.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind(dir + "/#", 0) == 0) unnamed.insert(target);
    }
    names.insert(names.end(), unnamed.begin(), unnamed.end());
    return names;
}

StoredStream::StoredStream(const ScratchDir& scratch, const Bytes& data, const std::string& name) {
    // The counter gives each stream its own file name, so several can share one scratch folder.
    static int counter = 0;
    std::string path = scratch.file("stream" + std::to_string(++counter) + ".cfb");
    PptFile file;
    file.withCurrentUser = false;
    file.streams.emplace_back(name, data);
    file.write(path);
    storage.open(path);
    if (!stream.open(storage, name)) throw std::runtime_error("stream missing");
}

std::string corpusDir() {
    const char* env = std::getenv("TRIMORA_CORPUS_DIR");
    std::string dir = env ? env : TRIMORA_CORPUS_DIR;
    return std::filesystem::is_directory(dir) ? dir : std::string();
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    std::string dir = corpusDir();
    if (dir.empty()) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".ppt") files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting keeps runs comparable.
    std::sort(files.begin(), files.end());
    return files;
}

Bytes streamOf(const std::string& compoundPath, const std::string& streamName) {
    CompoundEntry root = readCompoundTree(compoundPath);
    const CompoundEntry* entry = root.child(streamName);
    if (!entry || entry->isStorage) throw std::runtime_error("no stream " + streamName);
    return entry->data;
}

ReadBack readBack(const std::string& pptPath) {
    ReadBack result;
    result.currentUser = streamOf(pptPath, "Current User");
    result.document = streamOf(pptPath, "PowerPoint Document");
    // The edit offset is the four bytes at 16 to 19, so 20 bytes is the least that can be read.
    if (result.currentUser.size() < 20) throw std::runtime_error("Current User too short");
    result.parsed = parseDocument(result.document, readLE32(result.currentUser.data() + 16));
    for (const auto& [id, at] : result.parsed.directory) {
        result.objects.emplace(id, parseRecord(result.document, at));
    }
    return result;
}

std::vector<uint32_t> ReadBack::allShapeFlags() const {
    std::vector<uint32_t> flags;
    for (const auto& [id, record] : objects) {
        auto more = shapeFlags(record);
        flags.insert(flags.end(), more.begin(), more.end());
    }
    return flags;
}

std::optional<bool> olefileAccepts(const std::string& pptPath) {
    constexpr int NO_OLEFILE = 4;
    std::string script =
        "import sys\n"
        "try:\n"
        "    import olefile\n"
        "except ImportError:\n"
        "    sys.exit(4)\n"
        "o=olefile.OleFileIO(sys.argv[1])\n"
        "ok=o.exists('Current User') and o.exists('PowerPoint Document')\n"
        "ok=ok and o.get_type('Current User')==olefile.STGTY_STREAM\n"
        "[o.openstream(e).read() for e in o.listdir(streams=True, storages=False)]\n"
        "sys.exit(0 if ok else 3)\n";
    // The script arrives on standard input, which is what the "-" argument asks for, and the .ppt
    // path becomes sys.argv[1].
    FILE* pipe = popen(("/usr/bin/python3 - '" + pptPath + "' >/dev/null 2>&1").c_str(), "w");
    if (!pipe) return std::nullopt;
    std::fputs(script.c_str(), pipe);
    const int status = pclose(pipe);
    constexpr int NO_PYTHON = 127;
    // Status 4 comes from the script when the import fails and 127 from the shell when it finds no
    // interpreter; both mean no verdict. A Python exception exits with 1 and so counts as a
    // rejection, like the script's own 3.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == NO_OLEFILE || WEXITSTATUS(status) == NO_PYTHON) {
        return std::nullopt;
    }
    return WEXITSTATUS(status) == 0;
}

}  // namespace trimora::test
