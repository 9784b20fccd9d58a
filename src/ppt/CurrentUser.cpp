/*
 * Reads the Current User stream whole at construction and writes it back in the same field order
 * on save. The user name's length sits inside the fixed block, so that block has to be read before
 * either name can be sized. Between load and save only the edit offset in the block can change,
 * which leaves the length, and thus the layout, as read.
 */
#include "ppt/CurrentUser.h"

#include "errors/Exception.h"
#include "ppt/Record.h"

namespace trimora {

namespace {
constexpr uint16_t CURRENT_USER_ATOM = 0x0FF6;
}

CurrentUser::CurrentUser(OLEStorage& storage) : Stream("Current User") {
    open(storage);
    // Counts are ignored on purpose: bytes a short stream does not deliver stay zero.
    read(header.data(), static_cast<uint32_t>(header.size()));
    if (readLE16(header.data() + 2) != CURRENT_USER_ATOM) {
        throw IOException(stringDetail("Error reading Current User Atom"));
    }
    read(fixed.data(), FIXED_SIZE);
    uint16_t length = getLenUserName();
    // One spare element for the ANSI name and two for the Unicode one keep both buffers non-empty
    // when the length is 0.
    ansiUserName.assign(static_cast<size_t>(length) + 1, 0);
    unicodeUserName.assign(2 * static_cast<size_t>(length) + 2, 0);
    read(ansiUserName.data(), length);
    uint8_t rel[4] = {0};
    read(rel, 4);
    relVersion = readLE32(rel);
    try {
        read(unicodeUserName.data(), 2u * length);
    } catch (const Exception&) {
        // Older writers leave the Unicode name out; the output then carries zeros.
    }
}

uint32_t CurrentUser::readLE32At(size_t at) const { return readLE32(fixed.data() + at); }

uint16_t CurrentUser::getLenUserName() const { return readLE16(fixed.data() + 12); }

void CurrentUser::setOffsetToCurrentEdit(uint32_t offset) { writeLE32(fixed.data() + 8, offset); }

void CurrentUser::save(OLEStorage& output) {
    create(output);
    uint16_t length = getLenUserName();
    write(header.data(), static_cast<uint32_t>(header.size()));
    write(fixed.data(), FIXED_SIZE);
    write(ansiUserName.data(), length);
    uint8_t rel[4];
    writeLE32(rel, relVersion);
    write(rel, 4);
    write(unicodeUserName.data(), 2u * length);
}

}  // namespace trimora
