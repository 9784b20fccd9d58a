#include "ppt/Document.h"

#include <stdexcept>

#include "errors/Exception.h"
#include "repair/Progress.h"
#include "repair/ShapeProperties.h"

namespace trimora {

Document::Document(OLEStorage& storage) : Stream("PowerPoint Document") { open(storage); }

Document::~Document() {
    // Tables point into records; drop them first.
    shapeTables.clear();
    records.clear();
}

bool Document::load(uint32_t offsetToCurrentEdit) {
    auto [directory, edit] = readPersistDirectory(*this, offsetToCurrentEdit);
    persistDirectory.emplace(std::move(directory));
    userEdit = edit;
    if (!checkDocumentContainer()) {
        return false;
    }
    readRecords();
    checkContainers();
    collectShapeProperties();
    return true;
}

std::vector<Record*> Document::getRecords() {
    std::vector<Record*> result;
    result.reserve(records.size());
    for (auto& record : records) {
        result.push_back(record.get());
    }
    return result;
}

PersistDirectory& Document::getPersistDirectory() {
    if (!persistDirectory) {
        throw std::logic_error("document not loaded");
    }
    return *persistDirectory;
}

bool Document::checkDocumentContainer() {
    auto entries = persistDirectory->getEntries();
    // No persist object at all: nothing this tool understands, and not a
    // failure of the file's structure it can name.
    PersistEntry* first = entries.at(0);
    auto record = readRecordAt(*first, records.size());
    return record->getType() == DOCUMENT_CONTAINER;
}

std::unique_ptr<Record> Document::readRecordAt(PersistEntry& entry, size_t index) {
    auto record = std::make_unique<Record>();
    OLEStreamInputStream in(getOLEStream());
    record->readHeaderAt(in, entry.offset);
    entry.recordIndex = static_cast<int32_t>(index);
    return record;
}

void Document::readRecords() {
    OLEStreamInputStream in(getOLEStream());
    for (PersistEntry* entry : persistDirectory->getEntries()) {
        records.push_back(readRecordAt(*entry, records.size()));
        Record* current = records.back().get();
        int64_t remaining = static_cast<int32_t>(current->getLength());
        for (;;) {
            if (remaining == 0) {
                break;
            }
            if (remaining < 0) {
                throw IOException(stringDetail("Record length overrun"));
            }
            if (!current->isContainer()) {
                in.seek(static_cast<int32_t>(current->getLength()), SEEK_FROM_CURRENT);
                remaining -= current->getLength();
                if (remaining == 0) {
                    break;
                }
                if (remaining < 0) {
                    throw IOException(stringDetail("Record length overrun"));
                }
            }
            auto next = std::make_unique<Record>();
            next->readHeader(in);
            remaining -= Record::HEADER_SIZE;
            current = next.get();
            records.push_back(std::move(next));
        }
    }
}

void Document::checkContainers() {
    size_t position = 0;
    while (position < records.size()) {
        if (records[position]->isContainer()) {
            position = checkContainer(position);
            if (position >= records.size()) {
                break;
            }
        }
        ++position;
    }
}

// Returns the position of the last record the container at `position`
// consumed, or the end of the list. Iterative: nesting depth is the file's choice.
size_t Document::checkContainer(size_t position) {
    std::vector<int64_t> remaining{static_cast<int32_t>(records[position]->getLength())};
    while (!remaining.empty()) {
        if (remaining.back() <= 0) {
            remaining.pop_back();
            continue;
        }
        ++position;
        if (position >= records.size()) {
            return records.size();
        }
        const Record& record = *records[position];
        remaining.back() -= static_cast<int64_t>(Record::HEADER_SIZE) + record.getLength();
        if (remaining.back() < 0) {
            throw IOException(stringDetail("Container length overrun"));
        }
        if (record.isContainer()) {
            remaining.push_back(static_cast<int32_t>(record.getLength()));
        }
    }
    return position;
}

void Document::collectShapeProperties() {
    OLEStreamInputStream in(getOLEStream());
    Record* lastShape = nullptr;
    for (auto& record : records) {
        if (record->getType() == OFFICE_ART_FSP) {
            lastShape = record.get();
        } else if (record->getType() == OFFICE_ART_FOPT) {
            try {
                shapeTables.push_back(std::make_unique<ShapeProperties>(in, *record, lastShape));
            } catch (const PropertySizeException&) {
                throw;
            } catch (const Exception&) {
                // An unreadable table is left out; its shape is not touched.
            } catch (const BadPropertyRecord&) {
            }
            lastShape = nullptr;
        }
    }
}

bool Document::fixShapeProperties(Progress& progress) {
    for (auto& table : shapeTables) {
        if (table->isOleShape() && !table->hasProperty(PROPERTY_PICTURE_ID)) {
            table->clearOleShape();
            progress.objectFixed();
        }
    }
    return true;
}

uint32_t Document::getUserEditOffset() {
    if (userEditOffset == 0) {
        PersistDirectory& directory = getPersistDirectory();
        uint64_t offset = 8 + 4ull * directory.countRuns() + 12ull * directory.getEntryCount();
        for (PersistEntry* entry : directory.getEntries()) {
            offset += records.at(static_cast<size_t>(entry->recordIndex))->getLength();
        }
        if (offset > 0x7FFFFFFF) {
            throw IOException(stringDetail("Document stream too large"));
        }
        userEditOffset = static_cast<uint32_t>(offset);
    }
    return userEditOffset;
}

uint64_t Document::writePersistObjects() {
    uint64_t written = 0;
    OLEStream& stream = getOLEStream();
    OLEStreamOutputStream out(stream);
    for (PersistEntry* entry : persistDirectory->getEntriesById()) {
        size_t index = static_cast<size_t>(entry->recordIndex);
        Record& top = *records.at(index);
        entry->length = top.getLength();
        written += top.write(out, stream);
        if (top.isContainer()) {
            int64_t remaining = entry->length;
            while (remaining > 0) {
                ++index;
                uint32_t size = records.at(index)->write(out, stream);
                remaining -= size;
                written += size;
            }
        }
    }
    return written;
}

void Document::save(OLEStorage& output) {
    create(output);
    uint32_t expectedEnd = getUserEditOffset();
    uint64_t written = writePersistObjects();
    PersistDirectory& directory = getPersistDirectory();
    written += 8 + 4ull * (directory.countRuns() + directory.getEntryCount());
    // Offsets in the new directory and in Current User assume this layout.
    if (written != expectedEnd) {
        throw IOException(stringDetail("Document stream size mismatch"));
    }
    directory.write(getOLEStream());
    writeLE32(userEdit->data() + userEdit::PERSIST_ID_SEED, directory.getMaxPersistId());

    uint8_t header[8];
    writeLE16(header, 0);
    writeLE16(header + 2, USER_EDIT_ATOM);
    writeLE32(header + 4, static_cast<uint32_t>(userEdit->size()));
    write(header, 8);
    if (persistDirectoryOffset == 0) {
        persistDirectoryOffset = getUserEditOffset() - 8 -
                                 4 * static_cast<uint32_t>(directory.countRuns() + directory.getEntryCount());
    }
    writeLE32(userEdit->data() + userEdit::OFFSET_PERSIST_DIRECTORY, persistDirectoryOffset);
    write(userEdit->data(), static_cast<uint32_t>(userEdit->size()));
}

}  // namespace trimora
