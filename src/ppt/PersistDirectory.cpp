/*
 * Merges the persist directories of a file's edit chain into one table from id to offset and
 * writes that table back as a single directory atom. Reading follows the chain from the newest
 * edit backwards, and since the first mapping of an id is kept, older offsets do not replace newer
 * ones. Writing groups the entries into runs of consecutive ids; the runs, the offsets and the
 * document's own writing of the objects depend on the same entry order. Object lengths must be
 * filled in before the write.
 */
#include "ppt/PersistDirectory.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "errors/Exception.h"
#include "ppt/Record.h"
#include "ppt/RecordReader.h"
#include "storage/OLEStorage.h"
#include "ppt/Stream.h"

namespace trimora {

void PersistDirectory::add(uint32_t persistId, uint32_t offset) {
    if (indexById.count(persistId)) {
        return;
    }
    indexById.emplace(persistId, entries.size());
    entries.push_back(PersistEntry{persistId, offset, 0, -1});
}

PersistEntry* PersistDirectory::find(uint32_t persistId) {
    auto it = indexById.find(persistId);
    return it == indexById.end() ? nullptr : &entries[it->second];
}

std::vector<PersistEntry*> PersistDirectory::getEntries() {
    std::vector<PersistEntry*> result;
    result.reserve(entries.size());
    for (auto& entry : entries) {
        result.push_back(&entry);
    }
    return result;
}

std::vector<PersistEntry*> PersistDirectory::getEntriesInWriteOrder() {
    auto result = getEntries();
    if (result.empty()) {
        return result;
    }
    const uint32_t first = result.front()->persistId;
    std::sort(result.begin(), result.end(), [first](const PersistEntry* a, const PersistEntry* b) {
        // False sorts before true, so ids from the first one up come before the lower ones: read
        // as 3, 1, 5, 4, they are written as 3, 4, 5, 1.
        return std::make_pair(a->persistId < first, a->persistId) < std::make_pair(b->persistId < first, b->persistId);
    });
    return result;
}

void PersistDirectory::computeRuns() {
    if (runsComputed) {
        return;
    }
    // Computed once: an id added afterwards would be missing from the runs.
    runsComputed = true;
    for (const PersistEntry* entry : getEntriesInWriteOrder()) {
        uint32_t id = entry->persistId;
        if (!runs.empty()) {
            auto& last = runs.back();
            // The write order 3, 4, 5, 1 gives the runs (3, 3) and (1, 1). The cap is needed
            // because the count gets 12 bits in the directory word, and 4095 is the largest that
            // fits.
            if (last.first + last.second == id && last.second < MAX_IDS_PER_ENTRY) {
                ++last.second;
                continue;
            }
        }
        runs.emplace_back(id, 1);
    }
}

uint32_t PersistDirectory::countRuns() {
    computeRuns();
    return static_cast<uint32_t>(runs.size());
}

std::pair<uint32_t, uint32_t> PersistDirectory::getRun(uint32_t n) {
    computeRuns();
    return runs.at(n - 1);
}

void PersistDirectory::write(OLEStream& out) {
    uint32_t runTotal = countRuns();
    uint8_t header[8];
    writeLE16(header, 0);
    writeLE16(header + 2, PERSIST_DIRECTORY_ATOM);
    writeLE32(header + 4, static_cast<uint32_t>(4 * (runTotal + entries.size())));
    out.write(header, 8);

    uint32_t position = 0;
    uint8_t word[4];
    for (const auto& [firstId, count] : runs) {
        // The low 20 bits hold the first id and the upper 12 the count: three ids from 3 on give
        // 0x00300003.
        writeLE32(word, firstId + (count << 20));
        out.write(word, 4);
        for (uint32_t id = firstId; id < firstId + count; ++id) {
            // Objects are laid out from the start of the stream without gaps, so lengths of 100
            // and 50 give the offsets 0 and 108. The lookup below cannot return null, as the runs
            // are built from the entries.
            writeLE32(word, position);
            out.write(word, 4);
            position += find(id)->length + Record::HEADER_SIZE;
        }
    }
    for (const auto& [firstId, count] : runs) {
        maxPersistId = std::max(maxPersistId, firstId + count - 1);
    }
}

UserEdit readUserEdit(Stream& stream, uint32_t offset) {
    stream.seek(static_cast<int32_t>(offset), 0);
    // Zeroed, so a header the stream cannot deliver fails the type check.
    uint8_t header[8] = {0};
    stream.read(header, 8);
    if (readLE16(header + 2) != USER_EDIT_ATOM) {
        throw IOException(stringDetail("Error reading User Edit Atom"));
    }
    UserEdit edit{};
    stream.read(edit.data(), static_cast<uint32_t>(edit.size()));
    return edit;
}

namespace {

const char* const DIRECTORY_ERROR = "Error reading Persistent Directory";

// Merges one PersistDirectoryAtom into the directory; every word is read
// through a cursor over the atom's body.
// `budget` is what is left of the stream's size: directories of a sound
// file do not overlap, so together they never read more than the stream holds.
void readDirectoryAtom(RecordReader& stream, uint32_t offset, PersistDirectory& directory, uint64_t& budget) {
    stream.seek(offset, DIRECTORY_ERROR);
    const RecordHeader header = stream.readHeader(DIRECTORY_ERROR);
    if (header.recType != PERSIST_DIRECTORY_ATOM || header.recLen > budget) {
        throw IOException(stringDetail(DIRECTORY_ERROR));
    }
    budget -= header.recLen;
    RecordReader body = stream.readSubrange(header.recLen, DIRECTORY_ERROR);
    while (!body.atEnd()) {
        const uint32_t entryWord = body.readU32(DIRECTORY_ERROR);
        uint32_t id = entryWord & 0xFFFFF;
        const uint32_t count = entryWord >> 20;
        // A word of 0x00200003 is followed by two offsets, for ids 3 and 4; a count of 0 by none.
        for (uint32_t i = 0; i < count; ++i) {
            directory.add(id, body.readU32(DIRECTORY_ERROR));
            // Wraps within 20 bits, so 0xFFFFF is followed by 0; an id 0 added this way is
            // rejected by the caller.
            id = (id + 1) & 0xFFFFF;
        }
    }
}

}  // namespace

std::pair<PersistDirectory, UserEdit> readPersistDirectory(Stream& stream, uint32_t offsetToCurrentEdit) {
    // Offset 0 is where the document container starts; no edit can be there,
    // and the chain's end marker is 0 too.
    if (offsetToCurrentEdit == 0) {
        throw IOException(stringDetail("Error reading User Edit Atom"));
    }
    OLEStreamInputStream in(stream.getOLEStream());
    RecordReader reader(in, stream.getOLEStream().getSize());
    PersistDirectory directory;
    UserEdit newest{};
    std::unordered_set<uint32_t> visited;
    // Edits may share a directory: each is merged once (a later merge could
    // add nothing), so the work stays linear in the stream's size.
    std::unordered_set<uint32_t> directoriesRead;
    uint64_t budget = stream.getOLEStream().getSize();
    uint32_t current = offsetToCurrentEdit;
    bool first = true;
    for (;;) {
        visited.insert(current);
        UserEdit edit = readUserEdit(stream, current);
        if (first) {
            newest = edit;
            first = false;
        }
        const uint32_t directoryOffset = readLE32(edit.data() + userEdit::OFFSET_PERSIST_DIRECTORY);
        if (directoriesRead.insert(directoryOffset).second) {
            readDirectoryAtom(reader, directoryOffset, directory, budget);
        }
        uint32_t next = readLE32(edit.data() + userEdit::OFFSET_LAST_EDIT);
        // An edit naming itself is caught too, as the current offset is already in the set. The
        // end marker 0 is never in it, so a chain that ends normally passes this check.
        if (visited.count(next)) {
            throw IOException(stringDetail("Loop detected in Persistent Directory"));
        }
        if (next == 0) {
            break;
        }
        current = next;
    }
    // Id 0 is reserved; writers never give it out and the compacted
    // directory could not place it.
    if (directory.find(0)) {
        throw IOException(stringDetail("Invalid persist id 0 in Persistent Directory"));
    }
    // The rewritten stream has a single edit, so its back link must end the chain.
    writeLE32(newest.data() + userEdit::OFFSET_LAST_EDIT, 0);
    writeLE32(newest.data() + userEdit::DOC_PERSIST_ID_REF, 1);
    return {std::move(directory), newest};
}

}  // namespace trimora
