/*
 * Builds and reads hidden file names that carry their maker's host and process id, and uses them
 * to clear out files that dead runs left behind. Making and parsing a name both start from the
 * same prefix, so a name made for one owner is matched again only when the same owner name is
 * given. The sweep lists a folder, keeps the entries whose names fit, reads each one's type and
 * modification time, and lets the age and process rule decide on removal. No lock is taken
 * anywhere here; age, host and process id stand in for one.
 */
#include "files/ShareLeftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <random>

#include "files/NewFile.h"
#include "io/FileDescriptor.h"
#include "io/StaleFiles.h"

namespace trimora {

namespace {

constexpr char TAG[] = ".trimora~";
constexpr char SEPARATOR = '~';
constexpr size_t RANDOM_LENGTH = 12;
constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t HOST_MAX = 64;
constexpr std::time_t A_DAY = 24 * 60 * 60;
// No separator here, so the random part cannot be mistaken for another field.
constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Cuts to at most room bytes without splitting a UTF-8 character. text[end] is the first byte
// dropped; while it is a continuation byte (10xxxxxx) the cut moves back. With room 157 and a
// three-byte character starting at byte 156, the cut falls at 156.
std::string shortened(const std::string& text, size_t room) {
    if (text.size() <= room) {
        return text;
    }
    size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Room for the host, the largest process id and the random part.
std::string prefixFor(const std::string& ownerName) {
    // This adds up to 98, leaving 157 bytes for the owner's name. The full HOST_MAX is reserved
    // whatever the real host's length, so every machine shortens an owner's name alike. Changing a
    // length here changes the prefix of long names, and leftovers made under the old one would no
    // longer match.
    const size_t fixed = 1 + (sizeof TAG - 1) + HOST_MAX + 1 + 10 + 1 + RANDOM_LENGTH;
    return "." + shortened(ownerName, NAME_MAX_BYTES - fixed) + TAG;
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it does but
// belongs to someone else. Zero and negative ids are refused first because kill() takes them as
// process groups.
bool isAliveHere(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::string thisHostName() {
    char buffer[256] = {};
    // The last byte stays zero, so a truncated host name is still terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return "unknown";
    }
    std::string host;
    for (const char* c = buffer; *c != '\0' && host.size() < HOST_MAX; ++c) {
        // Anything else becomes an underscore, the separator included, so the host cannot add a
        // field to the name.
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '-' || *c == '_';
        host += plain ? *c : '_';
    }
    return host.empty() ? "unknown" : host;
}

std::string shareHiddenName(const std::string& ownerName) {
    std::random_device seed;
    std::mt19937_64 generator((static_cast<uint64_t>(seed()) << 32) ^ seed());
    // The bounds are inclusive: 62 characters plus the terminator make sizeof 63, so the last
    // index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof ALPHABET - 2);
    std::string name = prefixFor(ownerName) + thisHostName() + SEPARATOR + std::to_string(::getpid()) + SEPARATOR;
    for (size_t i = 0; i < RANDOM_LENGTH; ++i) {
        name += ALPHABET[pick(generator)];
    }
    return name;
}

// Works backwards from the end, where the random part has a fixed length. With a 20-byte prefix
// and "box~417~" plus 12 random characters, the entry has 40 bytes: randomStart is 28, pidEnd 27,
// pidStart 23, which gives pid 417 and host "box".
std::optional<ShareNameParts> parseShareHiddenName(const std::string& entry, const std::string& ownerName) {
    const std::string prefix = prefixFor(ownerName);
    // Also keeps the index arithmetic below from running under zero on short entries.
    if (entry.size() <= prefix.size() + RANDOM_LENGTH + 2 || entry.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const size_t randomStart = entry.size() - RANDOM_LENGTH;
    if (entry[randomStart - 1] != SEPARATOR ||
        entry.find_first_not_of(ALPHABET, randomStart) != std::string::npos) {
        return std::nullopt;
    }
    const size_t pidEnd = randomStart - 1;
    const size_t pidStart = entry.rfind(SEPARATOR, pidEnd - 1);
    // The prefix itself ends in a separator, so with no host the search can stop there; requiring
    // one byte beyond the prefix rejects that.
    if (pidStart == std::string::npos || pidStart < prefix.size() + 1 || pidEnd - pidStart - 1 == 0 ||
        pidEnd - pidStart - 1 > 10) {
        return std::nullopt;
    }
    const std::string digits = entry.substr(pidStart + 1, pidEnd - pidStart - 1);
    // std::stol would otherwise accept a leading sign or space.
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    ShareNameParts parts;
    parts.host = entry.substr(prefix.size(), pidStart - prefix.size());
    parts.pid = std::stol(digits);
    return parts;
}

bool isShareLeftover(const std::string& entry, const std::string& ownerName, std::time_t fileTime,
                     std::time_t serverNow, const std::string& host, const std::function<bool(long pid)>& isAlive) {
    // A file exactly a day old stays, and so does one dated after serverNow, whose difference is
    // negative.
    if (serverNow - fileTime <= A_DAY) {
        return false;
    }
    if (const std::optional<ShareNameParts> parts = parseShareHiddenName(entry, ownerName)) {
        // A process id means nothing on another machine, so there age alone decides. On this host,
        // an id since reused by an unrelated process keeps the file.
        return parts->host != host || !isAlive(parts->pid);
    }
    // The names the locked way gives carry neither host nor process.
    return isRandomHiddenName(entry, ownerName, NEW_FILE_TAG);
}

void sweepShareLeftovers(const std::string& folder, const std::string& ownerName, std::time_t serverNow) noexcept {
    try {
        const FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.isOpen()) {
            return;
        }
        const std::string host = thisHostName();
        const auto candidate = [&](const std::string& name) {
            return parseShareHiddenName(name, ownerName).has_value() ||
                   isRandomHiddenName(name, ownerName, NEW_FILE_TAG);
        };
        for (const std::string& name : namesInFolder(opened.get(), candidate)) {
            struct stat info {};
            // A symbolic link is examined itself, not its target, and so is skipped like anything
            // else that is not a regular file.
            if (::fstatat(opened.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            if (isShareLeftover(name, ownerName, info.st_mtim.tv_sec, serverNow, host, isAliveHere)) {
                // A leftover that cannot go now stays for the next run.
                [[maybe_unused]] const int removed = ::unlinkat(opened.get(), name.c_str(), 0);
            }
        }
    } catch (const std::bad_alloc&) {
        // As above: it stays for the next run.
    }
}

}  // namespace trimora
