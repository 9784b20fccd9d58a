// Writes the presentations the command-line tests work on into one folder,
// or, with --large, one big deck whose repair takes a while.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "DeckGenerator.h"
#include "support/PptBuilder.h"

using namespace trimora::test;

namespace {

constexpr uint16_t DOCUMENT_ATOM = 0x03E9;
constexpr uint16_t SLIDE_ATOM = 0x03EF;
constexpr uint16_t NOTES_ATOM = 0x03F1;
constexpr uint16_t SLIDE = 0x03EE;
constexpr uint16_t MAIN_MASTER = 0x03F8;
constexpr uint16_t NOTES = 0x03F0;
constexpr uint16_t HANDOUT = 0x0FC9;
constexpr uint16_t SLIDE_LIST = 0x0FF0;
constexpr uint16_t SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t END_DOCUMENT = 0x03EA;
// The three lists share one record type, and this value, stored as the instance of the box, tells
// them apart.
enum ListInstance : uint16_t { SLIDES = 0, MASTERS = 1, NOTES_PAGES = 2 };

// The second number combines the drawing id with the count of shapes: drawing 2 with two shapes
// gives 2 * 1024 + 2 = 2050. That is also the id of the last shape when a page numbers its shapes
// from 2049. Both numbers are computed before the shapes are moved into the group.
Rec drawing(uint32_t drawingId, std::vector<Rec> shapes) {
    Bytes fdg = le32(static_cast<uint32_t>(shapes.size()));
    appendLE32(fdg, drawingId * 1024 + static_cast<uint32_t>(shapes.size()));
    Rec group = Rec::box(0xF003, std::move(shapes));
    return Rec::box(0x040C, {Rec::box(0xF002, {Rec::atom(0xF008, fdg, 0, static_cast<uint16_t>(drawingId)),
                                               std::move(group)})});
}

// A slide, master or notes page: its atom, then its drawing.
Rec page(uint16_t type, uint32_t drawingId, std::vector<Rec> shapes) {
    // Slides and masters share one kind of atom with a 24-byte body, while notes pages have their
    // own with 8 bytes. The bodies are all zero.
    Rec atom = type == NOTES ? Rec::atom(NOTES_ATOM, Bytes(8, 0), 1) : Rec::atom(SLIDE_ATOM, Bytes(24, 0), 2);
    return Rec::box(type, {std::move(atom), drawing(drawingId, std::move(shapes))});
}

// Entry i refers to persist id firstPersistId + i, so the pages must be stored under consecutive
// ids in the same order as the list.
Rec slideList(ListInstance instance, uint32_t firstPersistId, size_t count, uint32_t firstSlideId) {
    std::vector<Rec> atoms;
    for (uint32_t i = 0; i < count; ++i) {
        Bytes body = le32(firstPersistId + i);
        appendLE32(body, 0);                  // flags
        appendLE32(body, 0);                  // text placeholders
        appendLE32(body, firstSlideId + i);   // slide id
        appendLE32(body, 0);
        atoms.push_back(Rec::atom(SLIDE_PERSIST_ATOM, body));
    }
    return Rec::box(SLIDE_LIST, std::move(atoms), instance);
}

// A deck laid out as the presentation program saves one: the document lists
// its masters, slides and notes pages, names its handout in the document
// atom, and embeds presentations through its object list.
struct Pages {
    // Each inner vector is one page, so an empty inner vector still makes a page, while an empty
    // outer one makes no list at all.
    std::vector<std::vector<Rec>> masters, slides, notes;  // the shapes of each
    std::optional<std::vector<Rec>> handout;
    std::vector<Bytes> embedded;
};

// Persist id 1 is kept for the document, which is written last because it refers to the ids of all
// the others. The other objects count up from 2. For the top deck of shapesDeck the master gets 2,
// the slides 3 and 4, the notes page 5, the handout 6 and the embedded deck 7.
Bytes pagedDeck(const Pages& pages) {
    DocumentStreamBuilder builder;
    uint32_t persistId = 2;
    uint32_t drawingId = 1;
    std::vector<Rec> lists;
    auto addList = [&](const std::vector<std::vector<Rec>>& shapes, uint16_t type, ListInstance instance,
                       uint32_t firstSlideId) {
        if (shapes.empty()) {
            return;
        }
        // The list has to be made before the loop, which moves persistId past the ids the list
        // refers to.
        lists.push_back(slideList(instance, persistId, shapes.size(), firstSlideId));
        for (const std::vector<Rec>& pageShapes : shapes) {
            builder.object(persistId++, page(type, drawingId++, pageShapes));
        }
    };
    // The order of these calls sets the drawing ids, and shapesDeck picks its shape ids to match.
    // Its master is drawing 1 with shapes from 1025, its slides are 2 and 3 with shapes from 2049
    // and 3073.
    addList(pages.masters, MAIN_MASTER, MASTERS, 0x80000000);
    addList(pages.slides, SLIDE, SLIDES, 256);
    addList(pages.notes, NOTES, NOTES_PAGES, 256);

    Bytes documentAtom(40, 0);
    if (pages.handout) {
        for (int i = 0; i < 4; ++i) {
            // The id goes in with its lowest byte first, so id 6 fills bytes 28 to 31 with 6, 0,
            // 0, 0. This must happen before the next statement advances the id.
            documentAtom[28 + i] = static_cast<uint8_t>(persistId >> (8 * i));  // handoutMasterPersistIdRef
        }
        builder.object(persistId++, Rec::box(HANDOUT, {drawing(drawingId++, *pages.handout)}));
    }
    std::vector<Rec> document{Rec::atom(DOCUMENT_ATOM, documentAtom, 1)};
    if (!pages.embedded.empty()) {
        std::vector<Rec> objects{Rec::atom(0x040A, le32(static_cast<uint32_t>(pages.embedded.size())))};
        for (size_t i = 0; i < pages.embedded.size(); ++i) {
            // The object's own number counts from 1. Its persist id is the one the next line uses
            // for the storage, so the two lines must stay in this order.
            objects.push_back(exOleEmbed(static_cast<uint32_t>(i + 1), persistId));
            builder.object(persistId++, exOleObjStg(pages.embedded[i]));
        }
        document.push_back(Rec::box(0x0409, std::move(objects)));
    }
    // The page lists were collected earlier but go in here, after the document atom and the object
    // list and before the end record.
    document.insert(document.end(), lists.begin(), lists.end());
    document.push_back(Rec::atom(END_DOCUMENT, {}));
    builder.object(1, Rec::box(0x03E8, std::move(document))).commitEdit();

    PptFile file;
    // The bytes and the edit offset are taken after the commit, so that they cover the document
    // object too.
    file.document = builder.bytes();
    file.offsetToCurrentEdit = builder.currentEditOffset();
    return file.bytes();
}

// Flattened objects on slide 2, on the master, on a notes page and on the
// handout, and, in the second presentation embedded in the presentation
// embedded in it, on slide 1 and on that one's master.
Bytes shapesDeck() {
    Pages innermost;
    innermost.masters = {{plainShape(1025), flattenedOleShape(1026)}};
    innermost.slides = {{flattenedOleShape(2049)}};
    // This deck has nothing flattened and is embedded first, which makes the innermost deck number
    // 2 in its parent. Its shapes therefore have the chain 1 > 2.
    Pages cleanInner;
    cleanInner.slides = {{plainShape(1025)}};
    Pages middle;
    middle.slides = {{plainShape(1025)}};
    middle.embedded = {pagedDeck(cleanInner), pagedDeck(innermost)};

    Pages top;
    top.masters = {{plainShape(1025), flattenedOleShape(1026)}};
    // The first slide holds an object that still has its picture, so on the slides only shape 3074
    // is flattened.
    top.slides = {{plainShape(2049), oleShapeWithPicture(2050)}, {plainShape(3073), flattenedOleShape(3074)}};
    top.notes = {{flattenedOleShape(4097)}};
    top.handout = std::vector<Rec>{flattenedOleShape(5121)};
    top.embedded = {pagedDeck(middle)};
    return pagedDeck(top);
}

void writeFixtures(const std::string& folder) {
    // The three flattened shapes sit beside one with its picture and two plain ones, so a count of
    // all shapes would give 6, not 3.
    DeckContents flat3;
    flat3.flattened = 3;
    flat3.withPicture = 1;
    flat3.plain = 2;
    deck(flat3).write(folder + "/flat3.ppt");

    // 2 flattened shapes outside, 2 in an embedded deck: 4 in all.
    DeckContents inner;
    inner.flattened = 2;
    DeckContents nested;
    nested.flattened = 2;
    nested.embedded = {deckBytes(inner)};
    deck(nested).write(folder + "/nested.ppt");

    DeckContents clean;
    clean.withPicture = 2;
    clean.plain = 1;
    deck(clean).write(folder + "/clean.ppt");

    // The deck has one flattened shape, unlike clean.ppt, so the two differ in more than the token
    // in the header.
    DeckContents encrypted;
    encrypted.flattened = 1;
    encrypted.headerToken = TOKEN_ENCRYPTED;
    deck(encrypted).write(folder + "/encrypted.ppt");

    // Plain text under a .ppt name, for the case of a file that is no presentation at all.
    writeFileBytes(folder + "/broken.ppt", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'e', 'c', 'k', '\n'});

    writeFileBytes(folder + "/shapes.ppt", shapesDeck());
}

}  // namespace

int main(int argc, char** argv) {
    // The option counts only with exactly two arguments after it. A single argument is taken as
    // the folder, whatever it says.
    const bool large = argc == 4 && std::string(argv[1]) == "--large";
    if (argc != 2 && !large) {
        std::cerr << "usage: " << argv[0] << " FOLDER\n       " << argv[0] << " --large FILE MEBIBYTES\n";
        return 2;
    }
    try {
        if (large) {
            const trimora::bench::GeneratedDeck deck =
                trimora::bench::generateDeck(argv[2], trimora::bench::DeckKind::EveryLevel,
                                             static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
            // The number of flattened shapes goes to standard output by itself, so a calling
            // script can read it as the expected count.
            std::cout << deck.flattened << '\n';
        } else {
            writeFixtures(argv[1]);
        }
    } catch (const std::exception& e) {
        // A failure while writing ends with status 1, which keeps it apart from status 2 for wrong
        // arguments.
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}
