#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trimora {

class OLEStream;
class Stream;

// One live persist object: where its top record is in the input and, once the
// document is written, how long it is.
struct PersistEntry {
    uint32_t persistId = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    int32_t recordIndex = -1;
};

// Persist id → offset, merged over the whole user-edit chain (newest wins),
// and the writer of the single compacted PersistDirectoryAtom.
class PersistDirectory {
public:
    static constexpr uint32_t MAX_IDS_PER_ENTRY = 4095;

    // Keeps the first mapping of an id: the chain is read newest first.
    void add(uint32_t persistId, uint32_t offset);
    PersistEntry* find(uint32_t persistId);
    size_t getEntryCount() const { return entries.size(); }
    std::vector<PersistEntry*> getEntries();

    // Directory entries the writer produces: maximal runs of consecutive ids,
    // cut into pieces of at most 4095. Counted once.
    uint32_t countRuns();
    // 1-based: first id and number of ids of the n-th directory entry.
    std::pair<uint32_t, uint32_t> getRun(uint32_t n);
    // The order objects and directory entries are written in: ascending ids,
    // except that the first entry read stays first (the ids below it follow
    // at the end). A reader takes the first entry for the document
    // container, so a rewritten file must keep it first.
    std::vector<PersistEntry*> getEntriesInWriteOrder();

    void write(OLEStream& out);
    uint32_t getMaxPersistId() const { return maxPersistId; }

private:
    void computeRuns();

    uint32_t maxPersistId = 0;
    std::vector<PersistEntry> entries;
    std::unordered_map<uint32_t, size_t> indexById;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    bool runsComputed = false;
};

// The 28 body bytes of a UserEditAtom.
using UserEdit = std::array<uint8_t, 28>;

constexpr uint16_t USER_EDIT_ATOM = 0x0FF5;
constexpr uint16_t PERSIST_DIRECTORY_ATOM = 0x1772;

namespace userEdit {
constexpr size_t OFFSET_LAST_EDIT = 8;
constexpr size_t OFFSET_PERSIST_DIRECTORY = 12;
constexpr size_t DOC_PERSIST_ID_REF = 16;
constexpr size_t PERSIST_ID_SEED = 20;
}  // namespace userEdit

// Reads the UserEditAtom at offset. IOException ["Error reading User Edit Atom"].
UserEdit readUserEdit(Stream& stream, uint32_t offset);

// Walks the user-edit chain from the newest edit back and merges every
// persist directory. Returns the directory and the newest edit (with
// offsetLastEdit 0 and docPersistIdRef 1).
std::pair<PersistDirectory, UserEdit> readPersistDirectory(Stream& stream, uint32_t offsetToCurrentEdit);

}  // namespace trimora
