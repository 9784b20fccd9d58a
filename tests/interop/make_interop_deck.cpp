// Writes a deck laid out closely enough to what the presentation program
// saves for an office suite to open it: masters, slides, a drawing group and
// OLE shapes that show embedded presentations. Flattened OLE shapes sit at
// the top level, in the presentation embedded in it and in the one embedded
// in that. Each level has its own number of slides, so the pages an importer
// finds tell which level they came from.

#include <exception>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/PptBuilder.h"

using namespace trimora::test;

namespace {

constexpr uint16_t DOCUMENT = 0x03E8;
constexpr uint16_t DOCUMENT_ATOM = 0x03E9;
constexpr uint16_t END_DOCUMENT = 0x03EA;
constexpr uint16_t SLIDE = 0x03EE;
constexpr uint16_t SLIDE_ATOM = 0x03EF;
constexpr uint16_t SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t MAIN_MASTER = 0x03F8;
constexpr uint16_t EX_OBJ_LIST = 0x0409;
constexpr uint16_t EX_OBJ_LIST_ATOM = 0x040A;
constexpr uint16_t PP_DRAWING_GROUP = 0x040B;
constexpr uint16_t PP_DRAWING = 0x040C;
constexpr uint16_t EX_OBJ_REF_ATOM = 0x0BC1;
constexpr uint16_t SLIDE_LIST = 0x0FF0;
constexpr uint16_t DGG_CONTAINER = 0xF000;
constexpr uint16_t DGG = 0xF006;
constexpr uint16_t BSTORE_CONTAINER = 0xF001;
constexpr uint16_t FBSE = 0xF007;
constexpr uint16_t BLIP_PNG = 0xF01E;
constexpr uint16_t PNG_INSTANCE = 0x6E0;
constexpr uint8_t BLIP_TYPE_PNG = 6;
constexpr uint16_t DG_CONTAINER = 0xF002;
constexpr uint16_t FDG = 0xF008;
constexpr uint16_t SPGR_CONTAINER = 0xF003;
constexpr uint16_t SP_CONTAINER = 0xF004;
constexpr uint16_t FSPGR = 0xF009;
constexpr uint16_t FSP = 0xF00A;
constexpr uint16_t RECTANGLE_TYPE = 1;
constexpr uint16_t CLIENT_ANCHOR = 0xF010;
constexpr uint16_t CLIENT_DATA = 0xF011;

constexpr uint32_t MASTER_ID = 0x80000000;
constexpr uint32_t FIRST_SLIDE_ID = 256;
// The root class of a presentation stored inside another document.
constexpr trimora::ClassId PRESENTATION_CLASS{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                              0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

void appendLE16s(Bytes& out, std::initializer_list<uint16_t> values) {
    for (uint16_t value : values) appendLE16(out, value);
}

// A shape's position on the page, in master units.
Rec anchor(uint16_t top, uint16_t left, uint16_t right, uint16_t bottom) {
    Bytes body;
    appendLE16s(body, {top, left, right, bottom});
    return Rec::atom(CLIENT_ANCHOR, body);
}

Rec placed(Rec shape, uint16_t slot) {
    const uint16_t top = static_cast<uint16_t>(400 + 800 * slot);
    shape.children.push_back(anchor(top, 400, 2400, static_cast<uint16_t>(top + 600)));
    return shape;
}

// An ordinary filled rectangle.
Rec rectangle(uint32_t spid) {
    Bytes fspBody = le32(spid);
    appendLE32(fspBody, 0xA00);  // has an anchor and a shape type
    return Rec::box(SP_CONTAINER, {Rec::atom(FSP, fspBody, 2, RECTANGLE_TYPE), fopt({{0x0181, 0x00993366}})});
}

// The group every drawing begins with.
Rec patriarch(uint32_t spid) {
    return Rec::box(SP_CONTAINER, {Rec::atom(FSPGR, Bytes(16, 0), 1), fsp(spid, 0x005)});
}

Rec drawing(uint32_t drawingId, std::vector<Rec> shapes) {
    const uint32_t firstSpid = drawingId * 1024;
    Bytes fdg = le32(static_cast<uint32_t>(shapes.size() + 1));
    appendLE32(fdg, firstSpid + static_cast<uint32_t>(shapes.size()));
    shapes.insert(shapes.begin(), patriarch(firstSpid));
    return Rec::box(PP_DRAWING, {Rec::box(DG_CONTAINER, {Rec::atom(FDG, fdg, 0, static_cast<uint16_t>(drawingId)),
                                                         Rec::box(SPGR_CONTAINER, std::move(shapes))})});
}

Rec slideAtom(uint32_t masterId) {
    Bytes body(12, 0);  // layout
    appendLE32(body, masterId);
    appendLE32(body, 0);   // notes
    appendLE16(body, 0x0007);  // follows the master's objects, scheme and background
    appendLE16(body, 0);
    return Rec::atom(SLIDE_ATOM, body, 2);
}

Rec slideList(uint16_t instance, uint32_t firstPersistId, uint32_t count, uint32_t firstSlideId) {
    std::vector<Rec> atoms;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes body = le32(firstPersistId + i);
        appendLE32(body, 0);
        appendLE32(body, 0);
        appendLE32(body, firstSlideId + i);
        appendLE32(body, 0);
        atoms.push_back(Rec::atom(SLIDE_PERSIST_ATOM, body));
    }
    return Rec::box(SLIDE_LIST, std::move(atoms), instance);
}

Rec documentAtom() {
    Bytes body;
    appendLE32(body, 5760);   // slide 10 x 7.5 inches
    appendLE32(body, 4320);
    appendLE32(body, 4320);   // notes page
    appendLE32(body, 5760);
    appendLE32(body, 5);      // zoom 5/10
    appendLE32(body, 10);
    appendLE32(body, 0);      // no notes master
    appendLE32(body, 0);      // no handout master
    appendLE16(body, 1);      // first slide number
    appendLE16(body, 0);      // on-screen show size
    body.insert(body.end(), {0, 0, 0, 1});
    return Rec::atom(DOCUMENT_ATOM, body, 1);
}

void appendChunk(Bytes& png, const char* type, const Bytes& data) {
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(data.size() >> shift));
    png.insert(png.end(), typed.begin(), typed.end());
    const uLong crc = crc32(0, typed.data(), static_cast<uInt>(typed.size()));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
}

// A one-pixel picture: what every OLE shape shows in place of its object.
Bytes previewPng() {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    appendChunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});  // 1 x 1, 8-bit RGB
    appendChunk(png, "IDAT", zlibCompress({0, 0x33, 0x66, 0x99}));
    appendChunk(png, "IEND", {});
    return png;
}

// The picture record as the "Pictures" stream holds it.
Bytes pictureBlip() {
    Bytes body(16, 0x5A);  // uid
    body.push_back(0xFF);  // tag
    const Bytes png = previewPng();
    body.insert(body.end(), png.begin(), png.end());
    return Rec::atom(BLIP_PNG, body, 0, PNG_INSTANCE).bytes();
}

// The drawing group, with one picture entry (pib 1) at the start of the
// "Pictures" stream.
Rec drawingGroup(uint32_t drawings, uint32_t blipSize) {
    Bytes dgg = le32(drawings * 1024 + 1024);  // spidMax
    appendLE32(dgg, 1);                         // clusters + 1
    appendLE32(dgg, 0);                         // shapes saved
    appendLE32(dgg, drawings);
    Bytes entry{BLIP_TYPE_PNG, BLIP_TYPE_PNG};
    entry.insert(entry.end(), 16, 0x5A);  // uid
    appendLE16(entry, 0xFF);              // tag
    appendLE32(entry, blipSize);
    appendLE32(entry, 1);                 // references
    appendLE32(entry, 0);                 // offset in "Pictures"
    entry.insert(entry.end(), {0, 0, 0, 0});
    Rec store = Rec::box(BSTORE_CONTAINER, {Rec::atom(FBSE, entry, 2, BLIP_TYPE_PNG)}, 1);
    return Rec::box(PP_DRAWING_GROUP, {Rec::box(DGG_CONTAINER, {Rec::atom(DGG, dgg), std::move(store)})});
}

// A presentation: slides with a rectangle each, flattened OLE shapes on the first
// slide, and, when given, a presentation embedded through an OLE shape there.
struct Level {
    int slides = 1;
    int flattened = 0;
    std::optional<Bytes> embedded;
};

Bytes presentation(const Level& level, bool embedded) {
    const uint32_t masterPersist = 2;
    const uint32_t firstSlidePersist = 3;
    const uint32_t storagePersist = firstSlidePersist + static_cast<uint32_t>(level.slides);

    DocumentStreamBuilder builder;
    builder.object(masterPersist, Rec::box(MAIN_MASTER, {slideAtom(0), drawing(1, {})}));
    for (int i = 0; i < level.slides; ++i) {
        const uint32_t drawingId = static_cast<uint32_t>(i) + 2;
        uint32_t spid = drawingId * 1024 + 1;
        uint16_t slot = 0;
        std::vector<Rec> shapes{placed(rectangle(spid++), slot++)};
        if (i == 0) {
            for (int f = 0; f < level.flattened; ++f) shapes.push_back(placed(flattenedOleShape(spid++), slot++));
            if (level.embedded) {
                Rec ole = placed(oleShapeWithPicture(spid++), slot++);
                ole.children.push_back(Rec::box(CLIENT_DATA, {Rec::atom(EX_OBJ_REF_ATOM, le32(1))}));
                shapes.push_back(std::move(ole));
            }
        }
        builder.object(firstSlidePersist + static_cast<uint32_t>(i),
                       Rec::box(SLIDE, {slideAtom(MASTER_ID), drawing(drawingId, std::move(shapes))}));
    }

    const Bytes blip = pictureBlip();
    std::vector<Rec> document{documentAtom(),
                              drawingGroup(static_cast<uint32_t>(level.slides) + 1, static_cast<uint32_t>(blip.size()))};
    if (level.embedded) {
        builder.object(storagePersist, exOleObjStg(*level.embedded));
        document.push_back(Rec::box(EX_OBJ_LIST, {Rec::atom(EX_OBJ_LIST_ATOM, le32(1)), exOleEmbed(1, storagePersist)}));
    }
    document.push_back(slideList(1, masterPersist, 1, MASTER_ID));
    document.push_back(slideList(0, firstSlidePersist, static_cast<uint32_t>(level.slides), FIRST_SLIDE_ID));
    document.push_back(Rec::atom(END_DOCUMENT, {}));
    builder.object(1, Rec::box(DOCUMENT, std::move(document))).commitEdit();

    PptFile file;
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    file.rootClassId = PRESENTATION_CLASS;
    file.streams = {{"Pictures", blip}};
    if (embedded) {
        // The object header an embedded object's storage carries; importers
        // that find none leave the object as its picture.
        Bytes header = le32(0x02000001);
        header.resize(20, 0);
        file.streams.emplace_back("\001Ole", header);
    }
    return file.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    try {
        const Bytes innermost = presentation({.slides = 1, .flattened = 1, .embedded = std::nullopt}, true);
        const Bytes middle = presentation({.slides = 2, .flattened = 2, .embedded = innermost}, true);
        writeFileBytes(argv[1], presentation({.slides = 3, .flattened = 1, .embedded = middle}, false));
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
