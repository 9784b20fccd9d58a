#include <algorithm>

#include "errors/Exception.h"
#include "ppt/Document.h"
#include "ppt/RecordReader.h"

// Where a drawing belongs, for reports: the slide lists of the document
// container give slides their numbers; masters, notes and handouts are told
// apart by the type of the persist object that holds the drawing.
namespace trimora {

namespace {
constexpr uint16_t SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr uint16_t SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t SLIDE_CONTAINER = 0x03EE;
constexpr uint16_t MAIN_MASTER_CONTAINER = 0x03F8;
constexpr uint16_t NOTES_CONTAINER = 0x03F0;
constexpr uint16_t HANDOUT_CONTAINER = 0x0FC9;
constexpr uint16_t SLIDE_LIST_INSTANCE = 0;
}  // namespace

void Document::collectSlideNumbers() {
    slidePersistIds.emplace();
    std::vector<PersistEntry*> entries = getPersistDirectory().getEntries();
    if (entries.empty()) {
        return;
    }
    // The document container's records run up to the next persist object.
    const size_t first = static_cast<size_t>(entries.front()->recordIndex);
    size_t last = records.size();
    for (const PersistEntry* entry : entries) {
        const size_t index = static_cast<size_t>(entry->recordIndex);
        if (index > first) {
            last = std::min(last, index);
        }
    }
    OLEStreamInputStream in(getOLEStream());
    RecordReader stream(in, getStreamSize());
    bool inSlideList = false;
    for (size_t i = first; i < last; ++i) {
        const Record& record = *records[i];
        if (record.getType() == SLIDE_LIST_WITH_TEXT) {
            inSlideList = record.getInstance() == SLIDE_LIST_INSTANCE;
        } else if (inSlideList && record.getType() == SLIDE_PERSIST_ATOM && record.getLength() >= 4) {
            try {
                stream.seek(record.getBodyOffset(), "SlidePersistAtom");
                slidePersistIds->push_back(stream.readU32("SlidePersistAtom"));
            } catch (const Exception&) {
                // A list entry the stream cannot hold numbers nothing.
            }
        }
    }
}

std::string Document::getShapeTablePlace(size_t index) {
    if (!slidePersistIds) {
        collectSlideNumbers();
    }
    const uint32_t persistId = shapeTables.at(index).persistId;
    auto slide = std::find(slidePersistIds->begin(), slidePersistIds->end(), persistId);
    if (slide != slidePersistIds->end()) {
        return std::to_string(slide - slidePersistIds->begin() + 1);
    }
    const PersistEntry* entry = getPersistDirectory().find(persistId);
    if (!entry || entry->recordIndex < 0) {
        return {};
    }
    switch (records.at(static_cast<size_t>(entry->recordIndex))->getType()) {
        case SLIDE_CONTAINER:  // a slide outside the slide list: a title master
        case MAIN_MASTER_CONTAINER:
            return "master";
        case NOTES_CONTAINER:
            return "notes";
        case HANDOUT_CONTAINER:
            return "handout";
        default:
            return {};
    }
}

}  // namespace trimora
