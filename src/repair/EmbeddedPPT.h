#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "io/TempFile.h"

namespace trimora {

class Document;
class OLEStream;
class PowerPointPresentation;
class Progress;
class Record;

constexpr uint16_t EX_OBJ_LIST_CONTAINER = 0x0409;
constexpr uint16_t EX_OLE_EMBED_CONTAINER = 0x0FCC;
constexpr uint16_t EX_OLE_OBJ_ATOM = 0x0FC3;
constexpr uint16_t EX_OLE_OBJ_STG = 0x1011;

// One embedded presentation: the inflated storage it reads, and the record of
// the outer document that receives it back, repaired and recompressed.
struct EmbeddedObject {
    std::unique_ptr<PowerPointPresentation> presentation;
    Record* storageRecord = nullptr;  // owned by the outer Document
    std::unique_ptr<TempFile> extracted;

    EmbeddedObject();
    ~EmbeddedObject();
    EmbeddedObject(EmbeddedObject&&) noexcept;
    EmbeddedObject& operator=(EmbeddedObject&&) noexcept;
};

// The scanner of one presentation's embedded presentations.
class EmbeddedPPT {
public:
    explicit EmbeddedPPT(Progress& progress) : progress(&progress) {}
    virtual ~EmbeddedPPT();
    EmbeddedPPT(const EmbeddedPPT&) = delete;
    EmbeddedPPT& operator=(const EmbeddedPPT&) = delete;

    void scan(Document& document, std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);
    // Fixes, saves and recompresses each nested presentation into its record.
    void repairObjects();

    size_t getObjectCount() const { return objects.size(); }

    static void extractObject(OLEStream& source, const std::string& target, uint32_t length);
    static void copyToFile(OLEStream& source, const std::string& target, uint32_t length);

private:
    void handleEmbedContainer(Document& document, const std::vector<Record*>& records, size_t& position,
                              std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);
    void handleOleObjAtom(Document& document, const std::vector<Record*>& records, const Record& atom,
                          std::vector<std::unique_ptr<EmbeddedPPT>>& scanners);

    Progress* progress;
    std::vector<EmbeddedObject> objects;
    // Each storage record is handed to at most one nested presentation.
    std::set<const Record*> takenStorageRecords;
};

}  // namespace trimora
