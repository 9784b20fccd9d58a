#pragma once

// Builds real .ppt compound files from a short description, for tests,
// benchmarks and the demo deck.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/CompoundWriter.h"

namespace trimora::test {

using Bytes = std::vector<uint8_t>;

void appendLE16(Bytes& out, uint16_t value);
void appendLE32(Bytes& out, uint32_t value);
Bytes le32(uint32_t value);

// A record: an atom with a body, or a container whose body is its children.
struct Rec {
    uint16_t type = 0;
    uint8_t version = 0;
    uint16_t instance = 0;
    Bytes body;                      // atoms
    std::vector<Rec> children;       // containers
    bool container = false;
    std::optional<uint32_t> lengthOverride;  // to build damaged records

    static Rec atom(uint16_t type, Bytes body, uint8_t version = 0, uint16_t instance = 0);
    static Rec box(uint16_t type, std::vector<Rec> children, uint16_t instance = 0);
    Rec& withLength(uint32_t length) {
        lengthOverride = length;
        return *this;
    }
    Bytes bytes() const;
    uint32_t size() const;  // header + body as serialised
};

// Drawing records.
Rec fsp(uint32_t spid, uint32_t flags);
// Properties as (opid, op); complex data appended after the entries.
Rec fopt(const std::vector<std::pair<uint16_t, uint32_t>>& properties, const Bytes& complexData = {});
// A shape: SpContainer with FSP and FOPT. OLE shapes carry flags 0xA10.
Rec shape(uint32_t spid, uint32_t flags, const std::vector<std::pair<uint16_t, uint32_t>>& properties);
Rec flattenedOleShape(uint32_t spid);           // OLE flag, no pictureId
Rec oleShapeWithPicture(uint32_t spid, uint32_t pictureId = 1);
Rec plainShape(uint32_t spid);
// A slide with a drawing holding the shapes.
Rec slide(std::vector<Rec> shapes);

// The ExObjList entry that embeds the storage of persist object `storageId`.
Rec exOleEmbed(uint32_t objectId, uint32_t storageId, uint32_t type = 0);
// An ExOleObjStg record: compressed (instance 1, size prefix) or stored.
Rec exOleObjStg(const Bytes& compoundFile, bool compressed = true);
Bytes zlibCompress(const Bytes& data);
Bytes zlibDecompress(const Bytes& data);

constexpr uint32_t TOKEN_PLAIN = 0xE391C05F;
constexpr uint32_t TOKEN_ENCRYPTED = 0xF3D1C4DF;

// Current User stream bytes.
Bytes currentUserStream(uint32_t headerToken, uint32_t offsetToCurrentEdit, const std::string& userName = "tester",
                        bool withUnicodeName = true);

// A PowerPoint Document stream built as a chain of user edits. Each edit
// appends its persist objects, a persist directory and a user edit atom.
class DocumentStreamBuilder {
public:
    // Objects of the current edit; id → record. The first edit should hold
    // id 1, the DocumentContainer.
    DocumentStreamBuilder& object(uint32_t persistId, Rec record);
    // Makes the current edit's directory map persistId to the offset of the
    // object sameAs (written in this edit): two ids sharing one object.
    DocumentStreamBuilder& alias(uint32_t persistId, uint32_t sameAs);
    // Appends `count` more user edits that all name the newest edit's
    // directory again, each pointing back at the one before.
    DocumentStreamBuilder& repeatEdits(uint32_t count);
    // Closes the current edit (objects written, directory and user edit appended).
    DocumentStreamBuilder& commitEdit();
    // The stream bytes and the offset of the newest user edit.
    Bytes bytes();
    uint32_t currentEditOffset();
    // Offsets of persist objects as written (latest edit wins).
    uint32_t offsetOf(uint32_t persistId) const { return offsets.at(persistId); }
    // Lets a test point the newest edit's offsetLastEdit somewhere else.
    void setLastEditPointer(uint32_t editIndex, uint32_t offsetLastEdit);
    std::vector<uint32_t> editOffsets() const { return edits; }

private:
    void flush();
    Bytes stream;
    std::vector<std::pair<uint32_t, Rec>> pending;
    std::vector<std::pair<uint32_t, uint32_t>> aliases;
    uint32_t lastDirectory = 0;
    std::map<uint32_t, uint32_t> offsets;
    std::vector<uint32_t> edits;
};

// A whole .ppt file.
struct PptFile {
    uint32_t headerToken = TOKEN_PLAIN;
    std::optional<Bytes> currentUser;         // default: built from the token
    std::optional<Bytes> document;            // "PowerPoint Document"; nullopt = absent
    bool withCurrentUser = true;
    uint32_t offsetToCurrentEdit = 0;
    std::vector<std::pair<std::string, Bytes>> streams;    // extra root streams ('/' paths allowed)
    std::vector<std::pair<std::string, ClassId>> storages; // extra storages
    ClassId rootClassId{};

    void write(const std::string& path) const;
    Bytes bytes() const;  // via a temporary file
};

// A typical deck: document container (id 1) with an ExObjList for the
// embedded files, one slide per group of shapes.
struct DeckContents {
    int flattened = 0;          // OLE shapes without pictureId
    int withPicture = 0;        // OLE shapes with pictureId
    int plain = 0;              // ordinary shapes
    std::vector<Bytes> embedded;  // compound files embedded as OLE objects
    std::vector<Rec> rawStorages; // further ExOleObjStg records, embedded as they are
    bool shareFirstStorage = false;  // a second object naming the first storage
    uint32_t headerToken = TOKEN_PLAIN;
    int extraEdits = 0;         // incremental saves that re-map the slide
    std::vector<std::pair<std::string, Bytes>> streams;
    // Flattened shapes on a second slide and on a main master; when either
    // is set the document lists its slides (SlideListWithText).
    int flattenedOnSlide2 = 0;
    int flattenedOnMaster = 0;
};
PptFile deck(const DeckContents& contents);
Bytes deckBytes(const DeckContents& contents);

// Reading back, for assertions.
Bytes readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const Bytes& bytes);

// Record tree of a PowerPoint Document stream as written by the tool: the
// persist objects of the newest edit, by id.
struct ParsedRecord {
    uint16_t verInst = 0;
    uint16_t type = 0;
    uint32_t length = 0;
    uint32_t offset = 0;  // of the header
    Bytes body;           // atoms
    std::vector<ParsedRecord> children;
    bool isContainer() const { return (verInst & 0xF) == 0xF && type != 0x0428; }
};
ParsedRecord parseRecord(const Bytes& stream, uint32_t offset);
struct ParsedDocument {
    std::map<uint32_t, uint32_t> directory;  // newest wins over the chain
    std::vector<uint32_t> editOffsets;       // newest first
    Bytes userEdit;                          // newest, 28 bytes
};
ParsedDocument parseDocument(const Bytes& stream, uint32_t offsetToCurrentEdit);

// Every FSP flags word in a record tree, in order.
std::vector<uint32_t> shapeFlags(const ParsedRecord& record);

}  // namespace trimora::test
