/*
 * Compares a repaired presentation with its original and accepts only what a repair changes: OLE
 * flags cleared on selected shapes, certain root streams left out, the document stream laid out
 * afresh. The original is opened leniently and scanned for the shapes and embedded storages that
 * matter. The repaired file is then read strictly and compared with it, first element by element,
 * then persist object by persist object. Embedded presentations go through the same steps one
 * level down. Findings travel as thrown structs, which the entry point turns into a verdict and a
 * message.
 */
#include "proof/RepairProof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "errors/Exception.h"
#include "errors/Translation.h"
#include "io/LittleEndian.h"
#include "io/SizeText.h"
#include "io/TempFile.h"
#include "proof/RawCompoundFile.h"
#include "proof/RecordCursor.h"
#include "proof/ShapeTable.h"

namespace trimora::proof {

namespace {

// Record types, matched against bytes 2 and 3 of a record header.
constexpr uint16_t DOCUMENT_CONTAINER = 0x03E8;
constexpr uint16_t USER_EDIT_ATOM = 0x0FF5;
constexpr uint16_t PERSIST_DIRECTORY_ATOM = 0x1772;
constexpr uint16_t CURRENT_USER_ATOM = 0x0FF6;
constexpr uint16_t EX_OBJ_LIST = 0x0409;
constexpr uint16_t EX_OLE_EMBED = 0x0FCC;
constexpr uint16_t EX_OLE_OBJ_ATOM = 0x0FC3;
constexpr uint16_t EX_OLE_OBJ_STG = 0x1011;
constexpr uint16_t SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr uint16_t SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t MAIN_MASTER_CONTAINER = 0x03F8;
constexpr uint16_t NOTES_CONTAINER = 0x03F0;
constexpr uint16_t HANDOUT_CONTAINER = 0x0FC9;
constexpr uint16_t STORED = 0;      // recInstance of a storage record written as it is
constexpr uint16_t COMPRESSED = 1;  // recInstance of one written as a size and a zlib stream
// Deflate cannot inflate to more than about 1032 times its size: a storage
// that declares more is charged what it could at most give.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;
constexpr uint32_t TOKEN_PLAIN = 0xE391C05F;
constexpr uint32_t TOKEN_ENCRYPTED = 0xF3D1C4DF;
// Length of the edit's body; with its 8-byte header the record takes 36 bytes.
constexpr uint32_t USER_EDIT_SIZE = 28;
// The outermost presentation has depth 0, so storages are collected at depths 0 to 31 and a
// presentation at depth 32 has none of its own opened.
constexpr size_t MAX_NESTING = 32;
// Size of the pieces in which streams are compared and inflated, so the buffers do not grow with
// the stream.
constexpr size_t CHUNK = 256 * 1024;
// TRANSLATORS: said of a presentation whose records do not fit where they stand.
const char* const WALK = N_("Record length overrun");

// Entry names are UTF-16, so these are kept in the same form and compare directly.
const std::u16string CURRENT_USER = u"Current User";
const std::u16string DOCUMENT = u"PowerPoint Document";

// The first difference found; unwinds the whole proof.
struct Difference {
    std::string message;
};
// A file (or an element the repair must read) that does not hold together.
struct Damage {
    std::string message;
};
// The stop flag was set.
struct Stopped {};
// The embedded objects of a file would inflate past the limit.
struct OverBudget {
    bool repairedFile;
    uint64_t limit;
};

// What the storages of one file may inflate to, claimed level by level by
// their declared sizes before any of the level is inflated.
class Budget {
public:
    // repairedFile is only carried along so that OverBudget can tell which file to name.
    Budget(uint64_t limit, bool repairedFile) : limit(limit), repairedFile(repairedFile) {}
    void claim(uint64_t bytes) {
        if (limit == UNLIMITED_INFLATION) {
            return;
        }
        // Testing against limit - bytes keeps the sum from wrapping: with a limit of 100 and 70
        // spent, a claim of 40 compares 70 with 60 and throws. The first test makes sure that the
        // subtraction cannot go below zero. A total equal to the limit is accepted.
        if (bytes > limit || spent > limit - bytes) {
            throw OverBudget{repairedFile, limit};
        }
        // Claims add up over the whole file and are not given back when a level is done, so many
        // small storages count as much as one large one.
        spent += bytes;
    }

private:
    uint64_t limit;
    bool repairedFile;
    uint64_t spent = 0;
};

// What one storage counts against the budget: its declared size, but no more than its compressed
// bytes could yield. The first 4 bytes of the body are the declared size, so a record of length
// 104 holds 100 compressed bytes and is charged at most 1032 * 100 + 64 = 103264, even if it
// declares 3 GiB. Without the cap, a tiny record with a huge declaration could use up the budget
// alone.
uint64_t charge(uint32_t declared, uint32_t recLen) {
    // A record shorter than its size field has no compressed bytes; the test keeps the unsigned
    // subtraction from wrapping.
    const uint64_t compressed = recLen >= 4 ? recLen - 4 : 0;
    return std::min<uint64_t>(declared, MAX_DEFLATE_RATIO * compressed + 64);
}

// A null pointer means that the comparison cannot be stopped. Relaxed order is enough, as nothing
// else is read on the strength of the flag. The long loops poll it once per piece or entry, so a
// stop takes effect at their next step.
void checkStop(const std::atomic<bool>* stop) {
    if (stop && stop->load(std::memory_order_relaxed)) {
        throw Stopped{};
    }
}

// The longest result, 0x and 16 digits with the terminator, takes 19 of the 24 bytes.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Where something is wrong (a file, a presentation in it), then what.
std::string placed(const std::string& where, const std::string& what) {
    // TRANSLATORS: %1$s is a file or a presentation in it, %2$s what is wrong there.
    return printed(_("%1$s: %2$s"), {where, what});
}

// The chain holds one position per level, counted from 1, outermost first.
std::string levelName(const std::vector<int>& chain) {
    if (chain.empty()) {
        // TRANSLATORS: the outermost presentation, where a difference lies.
        return _("presentation");
    }
    std::string places;
    for (size_t i = 0; i < chain.size(); ++i) {
        places += (i ? " > " : "") + std::to_string(chain[i]);
    }
    // TRANSLATORS: %s is the place of an embedded presentation, such as "2" or "2 > 1" (the first inside the second).
    return printed(_("embedded presentation %s"), {places});
}

// A selected shape and where it lies: a slide's number, "master", "notes",
// "handout", or nothing (outside the slides).
std::string shapeOn(const std::string& spid, const std::string& place) {
    if (place.empty()) {
        return printed(_("shape %s outside the slides"), {spid});
    }
    // Slide places are numbers and the others words, so the first character tells them apart. The
    // empty place has returned already, so there is a first character to look at. Whatever is left
    // after notes and handout gets the master text.
    if (std::isdigit(static_cast<unsigned char>(place[0]))) {
        return printed(_("shape %1$s on slide %2$s"), {spid, place});
    }
    if (place == "notes") {
        return printed(_("shape %s on notes"), {spid});
    }
    if (place == "handout") {
        return printed(_("shape %s on handout"), {spid});
    }
    return printed(_("shape %s on master"), {spid});
}

// Widens byte by byte, which gives the right UTF-16 text only for ASCII; the callers pass fixed
// stream names.
std::u16string fromAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Reads exactly `count` bytes or fails with `what`.
void readExactly(RandomAccessSource& source, uint64_t offset, uint8_t* buffer, size_t count, const std::string& what) {
    // Testing the offset first keeps size() - offset from wrapping, and comparing the rest with
    // count avoids a sum that could overflow. The result of the read is checked as well, since a
    // source may deliver fewer bytes than its size promises.
    if (offset > source.size() || source.size() - offset < count || source.readAt(offset, buffer, count) != count) {
        throw Damage{what};
    }
}

// Bytes inflated into a temporary file that goes away with the object.
class InflatedFile : public RandomAccessSource {
public:
    // file is declared before fd, so the temporary file exists when it is opened by its path here,
    // and the destructor closes fd before file is destroyed. Swapping the two members would ask
    // for the path of an object not yet built.
    InflatedFile() : fd(::open(file.getPath().c_str(), O_RDWR | O_CLOEXEC)) {
        if (fd < 0) {
            throw Damage{printed(_("cannot open a temporary file: %s"), {std::strerror(errno)})};
        }
    }
    ~InflatedFile() override { ::close(fd); }
    InflatedFile(const InflatedFile&) = delete;
    InflatedFile& operator=(const InflatedFile&) = delete;

    uint64_t size() const override { return written; }
    size_t readAt(uint64_t offset, uint8_t* buffer, size_t count) override {
        return FileSource(fd, written).readAt(offset, buffer, count);
    }
    // Writes at explicit offsets and moves written on only when the whole block is down, so size()
    // does not count part of a block whose write failed.
    void append(const uint8_t* data, size_t count) {
        size_t done = 0;
        while (done < count) {
            // pwrite may take less than asked, so the loop goes on from where it stopped. An
            // interrupted call is repeated, and a call that writes nothing counts as a failure, as
            // the loop might otherwise never end.
            const ssize_t put = ::pwrite(fd, data + done, count - done, static_cast<off_t>(written + done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                throw Damage{printed(_("cannot write a temporary file: %s"), {std::strerror(errno)})};
            }
            done += static_cast<size_t>(put);
        }
        written += count;
    }

private:
    TempFile file;
    int fd;
    uint64_t written = 0;
};

// Inflates [offset, offset + length) of source; fails with Damage unless it
// inflates to exactly `declared` bytes (at most one byte more is ever made).
// With `exact`, nothing may follow the end of the zlib stream in its range:
// bytes there are read by no one, and could hold anything.
std::shared_ptr<InflatedFile> inflate(RandomAccessSource& source, uint64_t offset, uint64_t length, uint32_t declared,
                                      const std::atomic<bool>* stop, bool exact = false) {
    auto out = std::make_shared<InflatedFile>();
    // The zeroed fields make zlib use its default allocators and start without input.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw Damage{_("zlib cannot start")};
    }
    // Ends the zlib state on every way out, including the throws of readExactly, append and
    // checkStop.
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
    std::vector<uint8_t> in(CHUNK), produced(CHUNK);
    // One byte more than declared is enough to see that the data is too long, without inflating
    // the rest. The sum is made in 64 bits, as a declared size of 0xFFFFFFFF would wrap to 0 in
    // 32.
    const uint64_t limit = uint64_t{declared} + 1;
    uint64_t read = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        checkStop(stop);
        // New input is fetched only when zlib has used up the old, because the buffer is filled
        // from its front again.
        if (z.avail_in == 0 && read < length) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - read));
            readExactly(source, offset + read, in.data(), piece, _("embedded storage cut short"));
            read += piece;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(piece);
        }
        // At least 1, because the loop is left as soon as the output passes declared. With 1000
        // bytes declared and 1000 made, room is 1: a sound stream ends without using it, a longer
        // one fills it and is refused below.
        const uint64_t room = std::min<uint64_t>(CHUNK, limit - out->size());
        z.next_out = produced.data();
        z.avail_out = static_cast<uInt>(room);
        status = ::inflate(&z, Z_NO_FLUSH);
        const size_t made = room - z.avail_out;
        out->append(produced.data(), made);
        // Z_BUF_ERROR alone says only that zlib could make no progress with what it had, and the
        // loop may go on with more input. It is final once the range is read to its end and no
        // input is left: the stream then lacks its end, and going on would never finish.
        if (status == Z_BUF_ERROR && z.avail_in == 0 && read >= length) {
            throw Damage{_("embedded storage: compressed data ends early")};
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            throw Damage{_("embedded storage: compressed data damaged")};
        }
        if (out->size() > declared) {
            break;
        }
    }
    // Catches both directions: a stream that ended short of its declared size and one that was cut
    // off at one byte too many. In the second case the message gives the size at which inflating
    // stopped, not the full one.
    if (out->size() != declared) {
        throw Damage{printed(translatePlural("embedded storage: inflates to %1$s byte, declares %2$s",
                                             "embedded storage: inflates to %1$s bytes, declares %2$s", out->size()),
                             {std::to_string(out->size()), std::to_string(declared)})};
    }
    // What follows the stream lies partly in the input buffer and partly unread in the source.
    // With 20 bytes left in the buffer and 300 not yet read, 320 are reported.
    if (exact && (z.avail_in > 0 || read < length)) {
        const uint64_t after = z.avail_in + (length - read);
        throw Damage{printed(translatePlural("embedded storage: %s byte follows the end of its compressed data",
                                             "embedded storage: %s bytes follow the end of its compressed data", after),
                             {std::to_string(after)})};
    }
    return out;
}

// A slice of another source.
class SliceSource : public RandomAccessSource {
public:
    // Shares ownership of inner, so the slice keeps the stream it cuts from alive. The range is
    // not checked here; the caller passes a record body already known to lie inside the stream.
    SliceSource(std::shared_ptr<RandomAccessSource> inner, uint64_t offset, uint64_t length)
        : inner(std::move(inner)), offset(offset), length(length) {}
    uint64_t size() const override { return length; }
    size_t readAt(uint64_t at, uint8_t* buffer, size_t count) override {
        // Without this test, length - at would wrap for a read past the end and let it reach the
        // bytes behind the slice.
        if (at >= length) {
            return 0;
        }
        return inner->readAt(offset + at, buffer, static_cast<size_t>(std::min<uint64_t>(count, length - at)));
    }

private:
    std::shared_ptr<RandomAccessSource> inner;
    uint64_t offset, length;
};

// First position (relative) at which a's bytes, patched with `expected`
// (absolute offsets in a), differ from b's; nullopt when equal.
std::optional<uint64_t> firstDifference(RandomAccessSource& a, uint64_t aOffset, RandomAccessSource& b,
                                        uint64_t bOffset, uint64_t length, const std::atomic<bool>* stop,
                                        const std::map<uint64_t, uint8_t>& expected = {}) {
    // The buffers are no larger than the range, so a small record does not allocate a full chunk.
    // A length of 0 skips the loop and counts as equal.
    const size_t buffer = static_cast<size_t>(std::min<uint64_t>(CHUNK, length));
    std::vector<uint8_t> left(buffer), right(buffer);
    for (uint64_t done = 0; done < length;) {
        checkStop(stop);
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - done));
        const size_t gotA = a.readAt(aOffset + done, left.data(), piece);
        const size_t gotB = b.readAt(bOffset + done, right.data(), piece);
        // Bytes a source does not deliver are compared as zeros, on both sides alike; otherwise
        // the tail of the previous piece would take part. This also makes a missing tail equal to
        // one of real zeros, so the callers compare lengths first.
        std::fill(left.begin() + static_cast<ptrdiff_t>(gotA), left.begin() + static_cast<ptrdiff_t>(piece), 0);
        std::fill(right.begin() + static_cast<ptrdiff_t>(gotB), right.begin() + static_cast<ptrdiff_t>(piece), 0);
        // Lays the patches that fall into this piece over a's bytes. With aOffset 1000, done 0 and
        // a patch at 1012, left[12] is replaced; lower_bound passes over the patches of earlier
        // pieces.
        for (auto it = expected.lower_bound(aOffset + done); it != expected.end() && it->first < aOffset + done + piece;
             ++it) {
            left[static_cast<size_t>(it->first - aOffset - done)] = it->second;
        }
        if (std::memcmp(left.data(), right.data(), piece) != 0) {
            return done + static_cast<uint64_t>(
                              std::mismatch(left.begin(), left.begin() + static_cast<ptrdiff_t>(piece), right.begin())
                                  .first -
                              left.begin());
        }
        done += piece;
    }
    return std::nullopt;
}

// A byte that cannot be read comes back as 0, the value firstDifference gives to missing bytes.
uint8_t byteAt(RandomAccessSource& source, uint64_t offset) {
    uint8_t byte = 0;
    source.readAt(offset, &byte, 1);
    return byte;
}

// Current User by meaning: every field but the offset of the current edit;
// a missing Unicode name reads as zeros, bytes past it are not part of it.
struct CurrentUserInfo {
    uint32_t token = 0;
    uint32_t offsetToCurrentEdit = 0;
    // The atom with the offset of the current edit set to zero, followed by the name bytes, so
    // that two files can be compared as plain vectors.
    std::vector<uint8_t> meaning;
};

CurrentUserInfo readCurrentUser(RandomAccessSource& stream) {
    // Reads past the end leave zeros, so a short stream needs no case of its own. A caller that
    // needs the exact length compares the stream's size with that of meaning.
    auto read = [&](uint64_t offset, size_t count) {
        std::vector<uint8_t> bytes(count, 0);
        stream.readAt(offset, bytes.data(), count);
        return bytes;
    };
    // The 8-byte record header and the first 20 bytes of the body.
    std::vector<uint8_t> fixed = read(0, 28);
    if (readLE16(fixed.data() + 2) != CURRENT_USER_ATOM) {
        // TRANSLATORS: "Current User", "PowerPoint Document", CurrentUserAtom, UserEditAtom and OfficeArtFSP name
        // streams and records of the file format: keep them as they are.
        throw Damage{_("Current User: no CurrentUserAtom")};
    }
    CurrentUserInfo info;
    info.token = readLE32(fixed.data() + 12);
    info.offsetToCurrentEdit = readLE32(fixed.data() + 16);
    // The repaired stream may have its user edit elsewhere, so the offset is kept apart and
    // blanked out of the part that is compared.
    writeLE32(fixed.data() + 16, 0);
    const uint16_t nameLength = readLE16(fixed.data() + 20);
    info.meaning = fixed;
    // A name of n characters takes n bytes in its one-byte form and 2n in Unicode, next to 4
    // further bytes. With n = 5 that is 19 bytes, and meaning has 28 + 19 = 47. nameLength has 16
    // bits, so the buffer stays below 200 KB whatever the file says.
    const std::vector<uint8_t> rest = read(28, 4 + 3u * nameLength);
    info.meaning.insert(info.meaning.end(), rest.begin(), rest.end());
    return info;
}

// One live persist object.
struct PersistObject {
    uint32_t id = 0;
    // Points at the record's header, so the object spans [offset, end()).
    uint32_t offset = 0;
    RecordHead top;
    uint64_t end() const { return top.end(); }
};

// A shape the rule selects.
struct SelectedShape {
    uint32_t spid = 0;
    std::string place;
};

// One presentation as the proof reads it.
struct Level {
    std::shared_ptr<RandomAccessSource> document;
    CurrentUserInfo user;
    bool scanned = false;  // false for encrypted presentations: compared as stored
    std::array<uint8_t, USER_EDIT_SIZE> newestEdit{};
    std::vector<PersistObject> objects;  // in directory order
    // Index into objects by persist id. It is filled while the directory is read, before objects
    // itself.
    std::unordered_map<uint32_t, size_t> byId;
    // Byte of the flags that holds the OLE flag, by offset in the stream.
    std::map<uint64_t, SelectedShape> selected;
    std::vector<std::pair<uint64_t, uint32_t>> shapeRecords;  // FSP body offset, length
    std::vector<uint32_t> storages;  // embedded storages the repair opens, in document order
};

// Reads a persist object's top header at each directory entry.
void readObjects(Level& level, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    RandomAccessSource& stream = *level.document;
    // One object is appended per entry, in order, so the indexes that the directory readers put
    // into byId match objects.
    for (const auto& [id, offset] : entries) {
        PersistObject object;
        object.id = id;
        object.offset = offset;
        try {
            RecordCursor cursor(stream);
            cursor.seek(offset, "");
            object.top = cursor.head("");
        } catch (const RecordOverrun&) {
            throw Damage{printed(_("persist object %1$s at %2$s lies outside the stream"),
                                 {std::to_string(id), hex(offset)})};
        }
        // A 32-bit length added to a 64-bit offset cannot wrap, so the test holds for every
        // length. Later steps rely on it and read up to end() without checking again.
        if (object.end() > stream.size()) {
            throw Damage{printed(_("persist object %1$s at %2$s runs past the stream"),
                                 {std::to_string(id), hex(offset)})};
        }
        level.objects.push_back(object);
    }
}

// The persist directory as the repair resolves it: the chain of user edits
// from the newest, each id taken from the newest edit that lists it, and
// within one directory from its first entry.
void readDirectory(Level& level, uint32_t offsetToCurrentEdit) {
    RandomAccessSource& stream = *level.document;
    // Offset 0 is also the end mark of the edit chain, so it cannot name an edit. Refusing it here
    // keeps 0 out of visited, where it would turn the regular end of the chain into a loop.
    if (offsetToCurrentEdit == 0) {
        throw Damage{_("Current User: no current edit")};
    }
    std::unordered_set<uint32_t> visited, directoriesRead;
    // All directories together may take no more bytes than the stream has. This bounds the work
    // when many edits point at directories that overlap.
    uint64_t budget = stream.size();
    uint32_t current = offsetToCurrentEdit;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (bool first = true;; first = false) {
        visited.insert(current);
        uint8_t edit[8 + USER_EDIT_SIZE];
        readExactly(stream, current, edit, sizeof edit,
                    printed(_("UserEditAtom at %s lies outside the stream"), {hex(current)}));
        if (readLE16(edit + 2) != USER_EDIT_ATOM) {
            throw Damage{printed(_("no UserEditAtom at %s"), {hex(current)})};
        }
        // Only the newest edit is kept, as its fields are what the single edit of the repaired
        // file is compared with.
        if (first) {
            std::copy(edit + 8, edit + sizeof edit, level.newestEdit.begin());
        }
        const uint32_t directory = readLE32(edit + 8 + 12);
        // A directory already read could add nothing, as its ids are all in byId. The chain still
        // goes on to the older edits.
        if (directoriesRead.insert(directory).second) {
            uint8_t header[8];
            readExactly(stream, directory, header, 8,
                        printed(_("persist directory at %s lies outside the stream"), {hex(directory)}));
            const uint32_t length = readLE32(header + 4);
            // readExactly has shown that 8 bytes exist at directory, so the size left after them
            // cannot wrap. The length is checked before body is allocated, which keeps the
            // allocation within the stream's size.
            if (readLE16(header + 2) != PERSIST_DIRECTORY_ATOM || length > budget ||
                stream.size() - directory - 8 < length || length % 4 != 0) {
                throw Damage{printed(_("no persist directory at %s"), {hex(directory)})};
            }
            budget -= length;
            std::vector<uint8_t> body(length);
            readExactly(stream, directory + 8ull, body.data(), length, _("persist directory cut short"));
            for (size_t at = 0; at + 4 <= length;) {
                // A word packs a run: the low 20 bits are the first id, the high 12 the number of
                // offsets that follow. 0x00300005 stands for ids 5, 6 and 7 and is followed by
                // three offsets.
                const uint32_t word = readLE32(body.data() + at);
                at += 4;
                uint32_t id = word & 0xFFFFF;
                for (uint32_t i = 0; i < (word >> 20); ++i, id = (id + 1) & 0xFFFFF) {
                    if (at + 4 > length) {
                        throw Damage{printed(_("persist directory at %s cut short"), {hex(directory)})};
                    }
                    // emplace leaves an id that is already there alone, which is how the newer
                    // edit and the earlier listing win. The index stored is the place the entry is
                    // about to take in entries. The offset word is stepped over either way.
                    if (level.byId.emplace(id, entries.size()).second) {
                        entries.emplace_back(id, readLE32(body.data() + at));
                    }
                    at += 4;
                }
            }
        }
        const uint32_t next = readLE32(edit + 8 + 8);
        // An edit that points to itself is caught too, because current is entered into visited
        // before next is looked at.
        if (visited.count(next)) {
            throw Damage{_("the user edits form a loop")};
        }
        if (next == 0) {
            break;
        }
        current = next;
    }
    // Id 0 can be listed outright or come from a run that wraps past 0xFFFFF.
    if (level.byId.count(0)) {
        throw Damage{_("persist id 0 in the persist directory")};
    }
    if (entries.empty()) {
        throw Damage{_("the persist directory is empty")};
    }
    readObjects(level, entries);
}

// A repaired document stream holds what a repair writes and nothing else:
// its persist objects back to back from offset 0 (in any order), then one
// persist directory listing each id once, then one user edit, the last
// bytes of the stream, which Current User names. Anything else could be
// read one way by one reader and another way by the next.
void readRepairedDirectory(Level& level, uint32_t offsetToCurrentEdit) {
    RandomAccessSource& stream = *level.document;
    const uint64_t editOffset = offsetToCurrentEdit;
    // With a stream of 1000 bytes the edit must stand at 964, as 964 + 8 + 28 = 1000. The sum is
    // made in 64 bits, so a huge offset cannot wrap into a match.
    if (editOffset + 8 + USER_EDIT_SIZE != stream.size()) {
        throw Damage{printed(_("the user edit is not the last %s bytes of the PowerPoint Document stream"),
                             {std::to_string(8 + USER_EDIT_SIZE)})};
    }
    uint8_t edit[8 + USER_EDIT_SIZE];
    readExactly(stream, editOffset, edit, sizeof edit, _("UserEditAtom cut short"));
    if (readLE16(edit) != 0 || readLE16(edit + 2) != USER_EDIT_ATOM || readLE32(edit + 4) != USER_EDIT_SIZE) {
        throw Damage{_("UserEditAtom: header not as a repair writes it")};
    }
    std::copy(edit + 8, edit + sizeof edit, level.newestEdit.begin());
    if (readLE32(edit + 8 + 8) != 0) {
        throw Damage{_("more than one user edit")};
    }
    const uint64_t directory = readLE32(edit + 8 + 12);
    uint8_t header[8];
    readExactly(stream, directory, header, 8,
                printed(_("persist directory at %s lies outside the stream"), {hex(directory)}));
    const uint32_t length = readLE32(header + 4);
    // Tying the directory's end to the start of the edit also bounds length: the body lies inside
    // the stream, so the allocation below cannot exceed it.
    if (readLE16(header) != 0 || readLE16(header + 2) != PERSIST_DIRECTORY_ATOM ||
        directory + 8 + uint64_t{length} != editOffset) {
        throw Damage{_("the persist directory does not end where the user edit begins")};
    }
    std::vector<uint8_t> body(length);
    readExactly(stream, directory + 8, body.data(), length, _("persist directory cut short"));
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    uint32_t highest = 0;
    for (size_t at = 0; at < length;) {
        if (at + 4 > length) {
            throw Damage{_("persist directory cut short")};
        }
        const uint32_t word = readLE32(body.data() + at);
        at += 4;
        // A run of no ids has no effect on the directory, so its low 20 bits could hold anything
        // unnoticed.
        if ((word >> 20) == 0) {
            throw Damage{_("persist directory: an entry that lists no id")};
        }
        uint32_t id = word & 0xFFFFF;
        // Unlike in the original's directory, the id is not masked: a run that passes 0xFFFFF is
        // refused instead of wrapping to 0.
        for (uint32_t i = 0; i < (word >> 20); ++i, ++id) {
            if (at + 4 > length) {
                throw Damage{_("persist directory cut short")};
            }
            if (id == 0 || id > 0xFFFFF) {
                throw Damage{printed(_("persist directory: persist id %s not allowed"), {std::to_string(id)})};
            }
            if (!level.byId.emplace(id, entries.size()).second) {
                throw Damage{printed(_("persist id %s is listed twice"), {std::to_string(id)})};
            }
            entries.emplace_back(id, readLE32(body.data() + at));
            highest = std::max(highest, id);
            at += 4;
        }
    }
    if (entries.empty()) {
        throw Damage{_("the persist directory is empty")};
    }
    if (readLE32(edit + 8 + 16) != 1) {
        throw Damage{_("UserEditAtom: document persist reference is not 1")};
    }
    // For the ids 1, 2 and 9 the seed has to be 9.
    if (readLE32(edit + 8 + 20) != highest) {
        throw Damage{printed(_("UserEditAtom: persist id seed %1$s, the highest persist id is %2$s"),
                             {std::to_string(readLE32(edit + 8 + 20)), std::to_string(highest)})};
    }
    readObjects(level, entries);
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (const PersistObject& object : level.objects) {
        extents.emplace_back(object.offset, object.end());
    }
    std::sort(extents.begin(), extents.end());
    // After sorting by start, each object has to begin where the last one ended, and the last has
    // to end at the directory. With the extents [0, 40) and [48, 90), the second begins at 48
    // instead of 40 and a gap is reported at 0x28. Two ids that share an offset show up as an
    // overlap, since an object is at least as long as its 8-byte header.
    uint64_t expected = 0;
    for (const auto& [begin, end] : extents) {
        if (begin != expected) {
            throw Damage{begin < expected ? printed(_("persist objects overlap at %s"), {hex(begin)})
                                          : printed(_("bytes between persist objects at %s"), {hex(expected)})};
        }
        expected = end;
    }
    if (expected != directory) {
        throw Damage{printed(_("bytes between the persist objects and the persist directory at %s"), {hex(expected)})};
    }
}

// Persist objects lie apart, or the repair does not read the presentation.
void checkApart(const Level& level) {
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (const PersistObject& object : level.objects) {
        extents.emplace_back(object.offset, object.end());
    }
    std::sort(extents.begin(), extents.end());
    // Gaps are allowed here, unlike in the repaired stream, and touching extents pass. Looking at
    // neighbours is enough: once the extents are sorted by start, any overlap also shows between
    // two adjacent ones.
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) {
            throw Damage{printed(_("persist objects overlap at %s"), {hex(extents[i].first)})};
        }
    }
}

// Walks every record of every live persist object, pairs each property
// table with the shape record before it, and applies the flattened-object
// rule to each.
void scanRecords(Level& level, size_t depth) {
    RandomAccessSource& source = *level.document;
    // The shape record waiting for its property table. A table uses it up, so a second table in a
    // row gets none.
    std::optional<RecordHead> lastShape;
    std::vector<uint32_t> slideIds, masterIds;
    // Instance of the last slide list seen: 0 collects slides, 1 masters, and any other value,
    // like the -1 before the first list, collects nothing.
    int list = -1;
    std::optional<RecordHead> objectList;
    std::vector<std::pair<ShapeTable, uint32_t>> tables;  // with the persist id that holds it
    // Called for each record in stream order, containers and top records included. The order
    // matters: a shape record has to be seen before its property table, and a slide list before
    // the persist atoms in it.
    auto visit = [&](const RecordHead& header, const PersistObject& owner, bool inDocument) {
        if (header.recType == SHAPE_RECORD) {
            lastShape = header;
            level.shapeRecords.emplace_back(header.bodyOffset, header.recLen);
        } else if (header.recType == PROPERTY_TABLE) {
            try {
                if (auto table = readShapeTable(source, header, lastShape)) {
                    tables.emplace_back(std::move(*table), owner.id);
                }
            } catch (const PictureTableOverrun&) {
                throw Damage{_("a property table holding a picture overruns its record")};
            }
            lastShape.reset();
        } else if (header.recType == EX_OBJ_LIST && !objectList) {
            objectList = header;
        }
        if (inDocument) {
            if (header.recType == SLIDE_LIST_WITH_TEXT) {
                list = header.instance();
            } else if ((list == 0 || list == 1) && header.recType == SLIDE_PERSIST_ATOM && header.recLen >= 4) {
                // The atom's first 4 bytes are the slide's persist id; its place in slideIds
                // becomes the slide number.
                uint8_t id[4];
                if (source.readAt(header.bodyOffset, id, 4) == 4) {
                    (list == 0 ? slideIds : masterIds).push_back(readLE32(id));
                }
            }
        }
    };
    try {
        for (size_t index = 0; index < level.objects.size(); ++index) {
            const PersistObject& object = level.objects[index];
            RecordCursor stream(source);
            stream.seek(object.offset, WALK);
            const RecordHead top = stream.head(WALK);
            visit(top, object, index == 0);
            if (!top.isContainer()) {
                continue;
            }
            // The windows still open, innermost last. An explicit stack keeps deeply nested
            // containers from using up the call stack. Each window was cut from its parent, which
            // has already moved past it, so popping a finished one resumes the parent at its next
            // record.
            std::vector<RecordCursor> open{stream.window(top.recLen, WALK)};
            while (!open.empty()) {
                if (open.back().atEnd()) {
                    open.pop_back();
                    continue;
                }
                // One to seven bytes left over in a window are not taken for its end: head throws
                // on them, and the presentation counts as damaged.
                const RecordHead header = open.back().head(WALK);
                visit(header, object, index == 0);
                RecordCursor children = open.back().window(header.recLen, WALK);
                if (header.isContainer()) {
                    open.push_back(children);
                }
            }
        }
    } catch (const RecordOverrun& e) {
        // WALK is only marked for translation where it is defined, so it is translated here.
        throw Damage{translate(e.what.c_str())};
    }
    // Runs after the walk, when both lists are complete. The slide list is asked first, then the
    // master list, then the record type of the object itself. If slideIds holds 12, 7 and 30, an
    // object with persist id 7 lies on slide 2.
    auto placeOf = [&](uint32_t persistId) -> std::string {
        if (auto slide = std::find(slideIds.begin(), slideIds.end(), persistId); slide != slideIds.end()) {
            return std::to_string(slide - slideIds.begin() + 1);
        }
        if (std::find(masterIds.begin(), masterIds.end(), persistId) != masterIds.end()) {
            return "master";
        }
        const auto it = level.byId.find(persistId);
        // An id that is not in the directory gets type 0, which matches no case and yields the
        // empty place.
        switch (it == level.byId.end() ? 0 : level.objects[it->second].top.recType) {
            case MAIN_MASTER_CONTAINER: return "master";
            case NOTES_CONTAINER: return "notes";
            case HANDOUT_CONTAINER: return "handout";
            default: return {};
        }
    };
    for (const auto& [table, persistId] : tables) {
        if (isFlattened(table)) {
            // The flags follow the 4-byte shape id in the record body, so body + 4 is their first
            // byte. compareObject uses these offsets to know which bytes must change.
            level.selected.emplace(table.shape->bodyOffset + 4, SelectedShape{table.spid, placeOf(persistId)});
        }
    }
    // The embedded storages the repair opens: those an ExOleObjAtom of an
    // embedding in the object list names, each once.
    if (!objectList || depth >= MAX_NESTING) {
        // At the nesting limit storages stays empty, so the embedded objects there are compared as
        // plain persist objects and not opened.
        return;
    }
    std::set<uint32_t> taken;
    try {
        RecordCursor stream(source);
        RecordCursor children = stream.body(*objectList, WALK);
        while (!children.atEnd()) {
            const RecordHead child = children.head(WALK);
            // Cutting the window first moves children past the record, so each continue below goes
            // on with the next one.
            RecordCursor body = children.window(child.recLen, WALK);
            if (child.recType != EX_OLE_EMBED) {
                continue;
            }
            while (!body.atEnd()) {
                const RecordHead inner = body.head(WALK);
                RecordCursor atom = body.window(inner.recLen, WALK);
                // The id ends at byte 20 of the body: 4 bytes skipped, 4 that must be zero, 8
                // skipped, 4 of id. A shorter atom cannot hold it.
                if (inner.recType != EX_OLE_OBJ_ATOM || inner.recLen < 20) {
                    continue;
                }
                atom.skip(4, WALK);
                if (atom.u32(WALK) != 0) {
                    continue;
                }
                atom.skip(8, WALK);
                const uint32_t id = atom.u32(WALK);
                const auto it = level.byId.find(id);
                if (it == level.byId.end()) {
                    continue;
                }
                const PersistObject& object = level.objects[it->second];
                // The length test makes sure that the size field can be read and that recLen - 4
                // does not wrap later. insert stands last so that an object failing the other
                // tests is not marked as taken.
                if (object.top.recType != EX_OLE_OBJ_STG || object.top.recLen < 4 || !taken.insert(object.offset).second) {
                    continue;
                }
                level.storages.push_back(id);
            }
        }
    } catch (const RecordOverrun&) {
        // A list cut short by its container ends the search; what was found stays.
    }
}

// A compound file read as a presentation, as far as the repair reads one.
struct Presentation {
    std::shared_ptr<RawCompoundFile> file;
    Level level;
};

// Damage when the bytes are not a presentation the repair would read.
Presentation openPresentation(std::shared_ptr<RandomAccessSource> bytes, size_t depth) {
    Presentation result;
    try {
        // Errors of the compound file reader become Damage, so the callers have one type to handle
        // for an unreadable original.
        result.file = std::make_shared<RawCompoundFile>(std::move(bytes));
    } catch (const CompoundDamage& e) {
        throw Damage{e.what()};
    }
    const RawCompoundFile& file = *result.file;
    for (const char* old : {"PP40", "Header"}) {
        if (auto child = file.child(0, fromAscii(old)); child && file.entry(*child).type == RawEntry::STREAM) {
            throw Damage{_("a presentation of an older version")};
        }
    }
    const auto user = file.child(0, CURRENT_USER);
    const auto document = file.child(0, DOCUMENT);
    if (!user || !document || file.entry(*user).type != RawEntry::STREAM ||
        file.entry(*document).type != RawEntry::STREAM) {
        throw Damage{_("not a PowerPoint 97-2003 presentation")};
    }
    Level& level = result.level;
    try {
        level.user = readCurrentUser(*file.openStream(*user));
        level.document = file.openStream(*document);
    } catch (const CompoundDamage& e) {
        throw Damage{e.what()};
    }
    if (level.user.token != TOKEN_PLAIN && level.user.token != TOKEN_ENCRYPTED) {
        throw Damage{_("not a PowerPoint 97-2003 presentation")};
    }
    // An encrypted presentation comes back unscanned: its persist directory is not read, and
    // compareLevel compares its streams byte by byte.
    if (level.user.token == TOKEN_ENCRYPTED) {
        return result;
    }
    // The steps build on each other: the directory fills objects, front() is valid because an
    // empty directory has been refused, and the scan starts only once the objects are known to lie
    // apart. scanned is set last, so it is true only when the shapes and storages are complete.
    readDirectory(level, level.user.offsetToCurrentEdit);
    // A first persist object that is no document container: the repair
    // leaves such a presentation as it is.
    if (level.objects.front().top.recType != DOCUMENT_CONTAINER) {
        return result;
    }
    checkApart(level);
    scanRecords(level, depth);
    level.scanned = true;
    return result;
}

class Prover {
public:
    // Both files get the same limit but separate budgets, so the original's objects do not use up
    // what the repaired file may inflate.
    Prover(const std::atomic<bool>* stop, uint64_t limit) : stop(stop), budgetA(limit, false), budgetB(limit, true) {}
    // Selected shapes of all levels. compareStorage watches its growth to see whether anything in
    // a storage is repaired.
    std::vector<RepairedShape> shapes;

    void compareLevel(Presentation& original, const std::shared_ptr<RandomAccessSource>& repairedBytes,
                      const std::vector<int>& chain);

private:
    // Ends the comparison at the first difference. Since it does not return, the code after a call
    // may rely on the tested condition, as compareElements does when it dereferences childB.
    [[noreturn]] static void differ(const std::vector<int>& chain, const std::string& what) {
        throw Difference{placed(levelName(chain), what)};
    }
    void compareElements(const RawCompoundFile& a, uint32_t storageA, const RawCompoundFile& b, uint32_t storageB,
                         const std::string& path, bool root, bool skipDocument, const std::vector<int>& chain);
    void claimLevel(const Presentation& original);
    void compareDocument(Presentation& original, Level& repaired, const std::vector<int>& chain);
    void compareObject(const Level& a, const PersistObject& oa, const Level& b, const PersistObject& ob,
                       const std::vector<int>& chain);
    void compareStorage(const Level& a, const PersistObject& oa, const Level& b, const PersistObject& ob,
                        const std::vector<int>& chain, int& position);

    const std::atomic<bool>* stop;
    Budget budgetA, budgetB;
};

// The original's level is claimed first, as the repair claims it before it
// repairs anything: a file past its budget is refused before the work.
void Prover::claimLevel(const Presentation& original) {
    // at() cannot fail below, as scanRecords takes the ids from byId. Each charge fits in 32 bits
    // and there are at most 0xFFFFF ids, so the 64-bit sum cannot overflow.
    uint64_t declared = 0;
    for (uint32_t id : original.level.storages) {
        const PersistObject& oa = original.level.objects[original.level.byId.at(id)];
        uint8_t size[4];
        readExactly(*original.level.document, oa.top.bodyOffset, size, 4, _("embedded storage cut short"));
        declared += charge(readLE32(size), oa.top.recLen);
    }
    budgetA.claim(declared);
}

// Walks the original's children and looks each up by name in the other storage, so the order of
// the directory does not matter. A second loop finds the names only the repaired file has, which
// the first cannot see. A broken stream in the original throws Damage; one in the repaired file is
// a difference.
void Prover::compareElements(const RawCompoundFile& a, uint32_t storageA, const RawCompoundFile& b,
                             uint32_t storageB, const std::string& path, bool root, bool skipDocument,
                             const std::vector<int>& chain) {
    const std::vector<uint32_t>& childrenA = a.children(storageA);
    const std::vector<uint32_t>& childrenB = b.children(storageB);
    const std::vector<std::string>& dropped = droppedRootStreams();
    for (uint32_t childA : childrenA) {
        checkStop(stop);
        const RawEntry& entryA = a.entry(childA);
        const std::string name = path + printableName(entryA.name);
        const auto childB = b.child(storageB, entryA.name);
        // A name counts as dropped only for a stream right under the root. A storage of that name,
        // or such a stream deeper down, is compared like the rest.
        const bool isDropped =
            root && entryA.type == RawEntry::STREAM &&
            std::any_of(dropped.begin(), dropped.end(), [&](const std::string& d) { return fromAscii(d) == entryA.name; });
        if (isDropped) {
            if (childB) {
                differ(chain, printed(_("stream '%s' is kept, but a repair leaves it out"), {name}));
            }
            continue;
        }
        // These two are compared by meaning later, because a repair lays the document stream out
        // afresh and Current User has to name the new edit's offset. When the level was not
        // scanned, skipDocument is false and they are compared byte for byte here.
        if (root && skipDocument && (entryA.name == CURRENT_USER || entryA.name == DOCUMENT)) {
            continue;
        }
        const bool storage = entryA.type == RawEntry::STORAGE;
        if (!childB) {
            differ(chain, printed(storage ? _("storage '%s' is missing from the repaired file")
                                          : _("stream '%s' is missing from the repaired file"),
                                  {name}));
        }
        const RawEntry& entryB = b.entry(*childB);
        if (entryB.type != entryA.type) {
            differ(chain, printed(storage ? _("storage '%s' is a stream in the repaired file")
                                          : _("stream '%s' is a storage in the repaired file"),
                                  {name}));
        }
        if (entryA.type == RawEntry::STORAGE) {
            if (entryA.classId != entryB.classId) {
                differ(chain, printed(_("storage '%s': class id differs"), {name}));
            }
            // The name grows into a path such as A/B/, which serves only the messages.
            compareElements(a, childA, b, *childB, name + "/", false, false, chain);
            continue;
        }
        // The sizes have to match before the bytes are compared, since firstDifference takes one
        // length for both sides and treats missing bytes as zeros.
        if (entryA.size != entryB.size) {
            differ(chain, printed(translatePlural("stream '%1$s': %2$s byte, %3$s in the repaired file",
                                                 "stream '%1$s': %2$s bytes, %3$s in the repaired file", entryA.size),
                                  {name, std::to_string(entryA.size), std::to_string(entryB.size)}));
        }
        std::shared_ptr<RandomAccessSource> streamA, streamB;
        try {
            streamA = a.openStream(childA);
        } catch (const CompoundDamage& e) {
            throw Damage{e.what()};
        }
        try {
            streamB = b.openStream(*childB);
        } catch (const CompoundDamage& e) {
            differ(chain, printed(_("the repaired file: %s"), {e.what()}));
        }
        if (auto at = firstDifference(*streamA, 0, *streamB, 0, entryA.size, stop)) {
            differ(chain, printed(_("stream '%1$s': byte %2$s differs"), {name, hex(*at)}));
        }
    }
    for (uint32_t childB : childrenB) {
        // The lookup finds the original's dropped streams as well, but one that the repaired file
        // kept has already thrown in the first loop.
        if (!a.child(storageA, b.entry(childB).name)) {
            differ(chain,
                   printed(_("'%s' is in the repaired file only"), {path + printableName(b.entry(childB).name)}));
        }
    }
}

void Prover::compareLevel(Presentation& original, const std::shared_ptr<RandomAccessSource>& repairedBytes,
                          const std::vector<int>& chain) {
    claimLevel(original);
    std::shared_ptr<RawCompoundFile> repaired;
    try {
        // Strict reading is asked only of the repaired file. NotCompoundFile derives from
        // CompoundDamage, so its handler has to stand first. At the outermost level it is thrown
        // on to proveRepair, which then gives no verdict of a difference; inside an embedded
        // object it is one.
        repaired = std::make_shared<RawCompoundFile>(repairedBytes, Strictness::Unambiguous);
    } catch (const NotCompoundFile&) {
        if (chain.empty()) {
            throw;
        }
        differ(chain, _("the repaired file is not a compound file"));
    } catch (const CompoundDamage& e) {
        differ(chain, printed(_("the repaired file is not an unambiguous compound file: %s"), {e.what()}));
    }
    if (original.file->root().classId != repaired->root().classId) {
        differ(chain, _("the root storage's class id differs"));
    }
    const bool scanned = original.level.scanned;
    compareElements(*original.file, 0, *repaired, 0, "", true, scanned, chain);
    // Without a scan, the two document streams were part of the comparison above, so nothing is
    // left to do.
    if (!scanned) {
        return;
    }
    // The rest of the presentation, compared by meaning.
    Level level;
    // differ throws Difference, which neither handler below catches, so its message passes through
    // unchanged. Faults of the repaired streams become differences here.
    try {
        const auto user = repaired->child(0, CURRENT_USER);
        const auto document = repaired->child(0, DOCUMENT);
        for (const auto& [entry, name] : {std::pair{user, "Current User"}, std::pair{document, "PowerPoint Document"}}) {
            if (!entry || repaired->entry(*entry).type != RawEntry::STREAM) {
                differ(chain, printed(_("stream '%s' is missing from the repaired file"), {name}));
            }
        }
        const std::shared_ptr<RandomAccessSource> userStream = repaired->openStream(*user);
        level.user = readCurrentUser(*userStream);
        // A name of 5 characters calls for 32 + 15 = 47 bytes. Without this test, trailing bytes
        // or a missing tail would go unseen, as meaning stops at the end of the name and fills
        // gaps with zeros.
        if (userStream->size() != level.user.meaning.size()) {
            differ(chain, printed(translatePlural("Current User: %1$s byte, a repair writes %2$s",
                                                 "Current User: %1$s bytes, a repair writes %2$s", userStream->size()),
                                  {std::to_string(userStream->size()), std::to_string(level.user.meaning.size())}));
        }
        level.document = repaired->openStream(*document);
        readRepairedDirectory(level, level.user.offsetToCurrentEdit);
    } catch (const CompoundDamage& e) {
        differ(chain, printed(_("the repaired file: %s"), {e.what()}));
    } catch (const Damage& e) {
        differ(chain, printed(_("the repaired file: %s"), {e.message}));
    }
    compareDocument(original, level, chain);
}

void Prover::compareDocument(Presentation& original, Level& b, const std::vector<int>& chain) {
    const Level& a = original.level;
    if (a.user.meaning != b.user.meaning) {
        // mismatch is given no end for the second vector and needs none: if the lengths differ, so
        // does the name length in bytes 20 and 21, which both vectors have, and the search stops
        // there at the latest.
        const auto at = std::mismatch(a.user.meaning.begin(), a.user.meaning.end(), b.user.meaning.begin()).first -
                        a.user.meaning.begin();
        differ(chain, printed(_("Current User: byte %s differs"), {hex(static_cast<uint64_t>(at))}));
    }
    // The newest edit: the same references and versions; the offsets,
    // references and seed are the repaired stream's own, checked above.
    const auto& ea = a.newestEdit;
    const auto& eb = b.newestEdit;
    // Compares bytes 0 to 7 and 24 to 27 of the 28. The 16 between them are the offset of the
    // previous edit, the offset of the directory, the document reference and the id seed.
    if (!std::equal(ea.begin(), ea.begin() + 8, eb.begin()) || !std::equal(ea.begin() + 24, ea.end(), eb.begin() + 24)) {
        differ(chain, _("UserEditAtom: slide reference, version or view fields differ"));
    }
    // A reader takes the first object the directory lists for the document
    // container: another one there makes another presentation.
    if (b.objects.front().id != a.objects.front().id) {
        differ(chain, printed(_("the persist directory lists persist id %1$s first, not the document container (%2$s)"),
                              {std::to_string(b.objects.front().id), std::to_string(a.objects.front().id)}));
    }
    // Together with the loop below this makes the two sets of ids equal, so the later lookups with
    // at() cannot fail.
    for (const PersistObject& object : b.objects) {
        if (!a.byId.count(object.id)) {
            differ(chain, printed(_("persist object %s is in the repaired file only"), {std::to_string(object.id)}));
        }
    }
    std::set<uint32_t> storages(a.storages.begin(), a.storages.end());
    for (const PersistObject& oa : a.objects) {
        checkStop(stop);
        const auto it = b.byId.find(oa.id);
        if (it == b.byId.end()) {
            differ(chain, printed(_("persist object %s is missing from the repaired file"), {std::to_string(oa.id)}));
        }
        // Storages that the repair opens may be rewritten with another length, so they are left to
        // compareStorage.
        if (!storages.count(oa.id)) {
            compareObject(a, oa, b, b.objects[it->second], chain);
        }
    }
    // The repaired side's level is claimed before any of it is inflated too.
    uint64_t declaredB = 0;
    for (uint32_t id : a.storages) {
        const PersistObject& ob = b.objects[b.byId.at(id)];
        uint8_t size[4];
        // Only compressed storages are charged: a stored one is read in place and inflates
        // nothing. A record too short for its size field is passed over here and reported by
        // compareStorage.
        if (ob.top.instance() == COMPRESSED && ob.top.recLen >= 4 &&
            b.document->readAt(ob.top.bodyOffset, size, 4) == 4) {
            declaredB += charge(readLE32(size), ob.top.recLen);
        }
    }
    budgetB.claim(declaredB);
    // Embedded presentations by their place, counted as the repair counts them.
    int position = 0;
    // position is shared by all calls, so the places in messages count presentations and not
    // storages.
    for (uint32_t id : a.storages) {
        compareStorage(a, a.objects[a.byId.at(id)], b, b.objects[b.byId.at(id)], chain, position);
    }
    // Reached only when the whole level matches. The calls above have already added the shapes of
    // embedded presentations, so these stand before the shapes of this level, which follow in the
    // order of their stream offsets.
    for (const auto& [offset, shape] : a.selected) {
        shapes.push_back({chain, shape.place, shape.spid});
    }
}

void Prover::compareObject(const Level& a, const PersistObject& oa, const Level& b, const PersistObject& ob,
                           const std::vector<int>& chain) {
    const std::string id = std::to_string(oa.id);
    // The lengths have to match first: the byte comparison covers oa's extent and would otherwise
    // run past the end of ob or stop short of it.
    if (oa.top.recLen != ob.top.recLen) {
        differ(chain, printed(translatePlural("persist object %1$s (record type %2$s): %3$s byte long, %4$s in the "
                                              "repaired file",
                                              "persist object %1$s (record type %2$s): %3$s bytes long, %4$s in the "
                                              "repaired file",
                                              oa.top.recLen),
                              {id, hex(oa.top.recType), std::to_string(oa.top.recLen), std::to_string(ob.top.recLen)}));
    }
    // The bytes the repaired file must hold in place of the original's. Only the OLE flag is
    // cleared, so the other flags in the same byte are still compared. The range takes just the
    // selected offsets inside this object.
    std::map<uint64_t, uint8_t> expected;
    for (auto it = a.selected.lower_bound(oa.offset); it != a.selected.end() && it->first < oa.end(); ++it) {
        expected.emplace(it->first, byteAt(*a.document, it->first) & ~OLE_SHAPE_FLAG);
    }
    // The extent begins at the 8-byte header, so version, instance and type are compared as well.
    const auto at = firstDifference(*a.document, oa.offset, *b.document, ob.offset, oa.end() - oa.offset, stop, expected);
    if (!at) {
        return;
    }
    const uint64_t offsetA = oa.offset + *at;
    const std::string offsetB = hex(ob.offset + *at);
    // From here on the code only finds words for the difference; every path ends in differ.
    for (const auto& [body, length] : a.shapeRecords) {
        // Takes in the shape record with its header: for body 100 and length 8 that is offsets 92
        // to 107.
        if (offsetA + 8 < body || offsetA >= body + length) {
            continue;
        }
        uint8_t spid[4] = {};
        a.document->readAt(body, spid, 4);
        const std::string spidText = std::to_string(readLE32(spid));
        std::string shape = printed(_("shape %s"), {spidText});
        if (auto selected = a.selected.find(offsetA); selected != a.selected.end()) {
            shape = shapeOn(spidText, selected->second.place);
        }
        const uint8_t byteA = byteAt(*a.document, offsetA);
        const uint8_t byteB = byteAt(*b.document, ob.offset + *at);
        // The expected byte of a selected shape has the flag cleared, so a byte equal to the
        // original's means that it was left as it was.
        if (a.selected.count(offsetA) && byteA == byteB) {
            differ(chain, printed(_("%1$s: the OLE flag of a flattened object was not cleared (offset %2$s of the "
                                    "original's PowerPoint Document stream, %3$s of the repaired one)"),
                                  {shape, hex(offsetA), offsetB}));
        }
        // The bytes are known to differ here, so this match means that the flag was set and is the
        // only thing that changed. A selected shape cannot get here with that value, as it is the
        // expected one.
        if (offsetA == body + 4 && byteB == (byteA & ~OLE_SHAPE_FLAG)) {
            differ(chain, printed(_("%1$s: OLE flag cleared, but the shape is not a flattened object (offset %2$s of "
                                    "the original's PowerPoint Document stream, %3$s of the repaired one)"),
                                  {shape, hex(offsetA), offsetB}));
        }
        // The byte is counted from the start of the record's header: with body 100 and offsetA 106
        // it is 14, or 0xE.
        differ(chain, printed(_("%1$s: byte %2$s of its OfficeArtFSP record differs (offset %3$s of the original's "
                                "PowerPoint Document stream, %4$s of the repaired one)"),
                              {shape, hex(offsetA + 8 - body), hex(offsetA), offsetB}));
    }
    differ(chain, printed(_("persist object %1$s (record type %2$s): byte %3$s differs (offset %4$s of the original's "
                            "PowerPoint Document stream, %5$s of the repaired one)"),
                          {id, hex(oa.top.recType), hex(*at), hex(offsetA), offsetB}));
}

// An embedded storage the repair opens. When nothing in or below it is
// repaired, the repair leaves its record as it was: the copy must be
// byte-identical. Otherwise the record was rewritten: the same record
// version, stored (instance 0, the compound file itself) or compressed
// (instance 1, its size, then a zlib stream and nothing after it), and its
// content must be the repair of the original's, level by level.
void Prover::compareStorage(const Level& a, const PersistObject& oa, const Level& b, const PersistObject& ob,
                            const std::vector<int>& chain, int& position) {
    const std::string id = std::to_string(oa.id);
    uint8_t declared[4];
    readExactly(*a.document, oa.top.bodyOffset, declared, 4,
                printed(_("persist object %s (embedded storage) cut short"), {id}));
    // The length is tested first, so the byte comparison runs over equal extents.
    const bool identical =
        oa.top.recLen == ob.top.recLen && oa.top.verAndInstance == ob.top.verAndInstance &&
        ob.top.recType == oa.top.recType &&
        !firstDifference(*a.document, oa.offset, *b.document, ob.offset, oa.end() - oa.offset, stop);
    const bool compressedB = ob.top.recType == EX_OLE_OBJ_STG && ob.top.instance() == COMPRESSED;
    // The repaired storage inflates on a thread of its own while the original's does here.
    std::future<std::shared_ptr<InflatedFile>> inflatingB;
    // Every way to get() below passes these conditions, so the future is valid there.
    if (!identical && compressedB && ob.top.recLen >= 4 && ob.top.version() == oa.top.version()) {
        // The thread gets its own shared pointer and a copy of the object, so it does not depend
        // on the references of this call. A future from std::async waits in its destructor, so an
        // early exit, by return or by throw, lasts until the thread is done.
        const std::shared_ptr<RandomAccessSource> documentB = b.document;
        const PersistObject object = ob;
        inflatingB = std::async(std::launch::async, [documentB, object, stop = stop] {
            uint8_t size[4];
            readExactly(*documentB, object.top.bodyOffset, size, 4, _("embedded storage cut short"));
            // exact is set for the repaired side only; in an original, bytes after the compressed
            // data are accepted.
            return inflate(*documentB, object.top.bodyOffset + 4, object.top.recLen - 4, readLE32(size), stop, true);
        });
    }
    std::shared_ptr<InflatedFile> contentA;
    std::optional<Presentation> presentation;
    try {
        contentA = inflate(*a.document, oa.top.bodyOffset + 4, oa.top.recLen - 4, readLE32(declared), stop);
        // The outermost presentation has an empty chain and depth 0, so what it embeds gets depth
        // 1. Only Damage is caught: a stop still ends the whole comparison.
        presentation = openPresentation(contentA, chain.size() + 1);
    } catch (const Damage&) {
    }
    // Damaged, no presentation, or encrypted: a repair leaves it as it was.
    if (!presentation || !presentation->level.scanned) {
        // A presentation that was not scanned still takes a number, so that later ones keep their
        // place; a storage that holds no presentation takes none.
        if (presentation) {
            ++position;
        }
        if (!identical) {
            differ(chain, printed(_("persist object %s (embedded storage): a repair leaves this storage as it was, "
                                    "but it differs"),
                                  {id}));
        }
        return;
    }
    std::vector<int> inner = chain;
    // The second presentation inside embedded presentation 3 gets the chain 3, 2.
    inner.push_back(++position);
    std::shared_ptr<RandomAccessSource> contentB;
    if (identical) {
        contentB = contentA;
    } else if (ob.top.recType != EX_OLE_OBJ_STG) {
        differ(chain, printed(_("persist object %1$s (embedded storage): record type %2$s in the repaired file"),
                              {id, hex(ob.top.recType)}));
    } else if (ob.top.version() != oa.top.version()) {
        differ(chain, printed(_("persist object %1$s (embedded storage): record version %2$s, %3$s in the original"),
                              {id, std::to_string(ob.top.version()), std::to_string(oa.top.version())}));
    } else if (compressedB) {
        if (ob.top.recLen < 4) {
            differ(chain, printed(_("persist object %s (embedded storage): record too short for its size in the "
                                    "repaired file"),
                                  {id}));
        }
        try {
            // get() throws again what the thread threw. Damage becomes a difference, while Stopped
            // goes through to proveRepair.
            contentB = inflatingB.get();
        } catch (const Damage& e) {
            differ(chain,
                   printed(_("persist object %1$s (embedded storage) in the repaired file: %2$s"), {id, e.message}));
        }
    } else if (ob.top.instance() == STORED) {
        // A stored record has no size field in front, so the slice starts at the body and takes
        // all of it.
        contentB = std::make_shared<SliceSource>(b.document, ob.top.bodyOffset, ob.top.recLen);
    } else {
        differ(chain, printed(_("persist object %1$s (embedded storage): record instance %2$s in the repaired file, "
                                "neither stored (0) nor compressed (1)"),
                              {id, std::to_string(ob.top.instance())}));
    }
    // compareLevel adds each selected shape in this presentation or one nested in it, so an
    // unchanged count means that there was no reason to rewrite the record.
    const size_t shapesBefore = shapes.size();
    compareLevel(*presentation, contentB, inner);
    if (!identical && shapes.size() == shapesBefore) {
        differ(chain, printed(_("persist object %s (embedded storage): rewritten, but nothing in it is repaired, and a "
                                "repair leaves it as it was"),
                              {id}));
    }
}

// An open file read with pread, closed with the object.
class OpenFile {
public:
    // Afterwards either source is set or error says why not; a file that cannot be opened does not
    // throw here. If open fails, fstat is not called, so errno is still that of open.
    explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            error = std::strerror(errno);
        } else if (!S_ISREG(info.st_mode)) {
            error = _("not a regular file");
        } else {
            // The size is taken once, at opening. source reads through fd, which the destructor
            // closes, so it must not be used after this object is gone.
            source = std::make_shared<FileSource>(fd, static_cast<uint64_t>(info.st_size));
        }
    }
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd;
    std::string error;
    std::shared_ptr<RandomAccessSource> source;
};

}  // namespace

const std::vector<std::string>& droppedRootStreams() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> names{"Workbook", "Data", "1Table", "0Table", "WordDocument"};
    return names;
}

std::string ProofResult::summary() const {
    // TRANSLATORS: the line that ends a proven repair; English keeps "shapes" for every count.
    return printed(translatePlural("Only the OLE flags of %s shapes differ.", "Only the OLE flags of %s shapes differ.",
                                   static_cast<unsigned long>(shapes.size())),
                   {std::to_string(shapes.size())});
}

// 64 times the file's size plus 1 GiB, so that small files get room too: a file of 10 MiB may
// inflate to 640 MiB + 1024 MiB = 1664 MiB.
uint64_t defaultInflationLimit(uint64_t fileSize) {
    constexpr uint64_t PER_FILE_BYTE = 64;
    constexpr uint64_t ALLOWANCE = uint64_t{1} << 30;
    // Dividing the limit instead of multiplying the size keeps the test itself from overflowing.
    if (fileSize > (UNLIMITED_INFLATION - ALLOWANCE) / PER_FILE_BYTE) {
        return UNLIMITED_INFLATION;
    }
    return fileSize * PER_FILE_BYTE + ALLOWANCE;
}

// Proven is set only at the very end, after compareLevel has returned without throwing, and
// Different only for a Difference. The other failures handled here leave the verdict as
// ProofResult initialises it and say in message what stood in the way.
ProofResult proveRepair(const std::string& originalPath, const std::string& repairedPath,
                        const std::atomic<bool>* stop, std::optional<uint64_t> maxInflate) {
    ProofResult result;
    // Declared before the presentation and the prover, so the files are closed only after
    // everything that reads them is gone.
    OpenFile original(originalPath), repaired(repairedPath);
    for (const OpenFile* file : {&original, &repaired}) {
        if (!file->source) {
            result.message = placed(file == &original ? originalPath : repairedPath, file->error);
            return result;
        }
    }
    // The original's size sets the default for both files, so a repaired file cannot raise its
    // limit by being large.
    const uint64_t limit = maxInflate ? *maxInflate : defaultInflationLimit(original.source->size());
    std::optional<Presentation> presentation;
    try {
        presentation = openPresentation(original.source, 0);
    } catch (const Damage& e) {
        result.message = placed(originalPath, e.message);
        return result;
    }
    Prover prover(stop, limit);
    try {
        prover.compareLevel(*presentation, repaired.source, {});
    } catch (const Difference& difference) {
        result.verdict = ProofResult::Verdict::Different;
        result.message = difference.message;
        return result;
    } catch (const NotCompoundFile&) {
        result.message = placed(repairedPath, _("not a compound file"));
        return result;
    } catch (const Damage& e) {
        // Damage in the repaired file has been turned into a difference by now, so what arrives
        // here concerns the original.
        result.message = placed(originalPath, e.message);
        return result;
    } catch (const OverBudget& over) {
        // TRANSLATORS: %s is a size such as "4.0 GiB"; keep the option.
        const std::string what = printed(_("the embedded objects would inflate to more than %s; if you trust the file, "
                                           "raise the limit with --max-inflate SIZE"),
                                         {sizeText(over.limit)});
        result.message = placed(over.repairedFile ? repairedPath : originalPath, what);
        return result;
    } catch (const Stopped&) {
        result.message = _("the comparison was stopped");
        return result;
    } catch (const std::bad_alloc&) {
        result.message = _("out of memory");
        return result;
    } catch (const Exception& e) {
        result.message = e.getMessage();
        return result;
    }
    result.verdict = ProofResult::Verdict::Proven;
    // The shapes are handed over only for a proven repair; after a difference the list stays
    // behind in the prover.
    result.shapes = std::move(prover.shapes);
    return result;
}

}  // namespace trimora::proof
