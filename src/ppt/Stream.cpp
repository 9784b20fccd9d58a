/*
 * Creates or opens the named stream in a storage and turns a false result into an IOException that
 * carries the name.
 */
#include "ppt/Stream.h"

#include "errors/Exception.h"

namespace trimora {

void Stream::create(OLEStorage& storage) {
    if (!stream.create(storage, name)) {
        throw IOException(stringDetail("Error creating stream [" + name + "]"));
    }
}

void Stream::open(OLEStorage& storage) {
    if (!stream.open(storage, name)) {
        throw IOException(stringDetail("Error opening stream [" + name + "]"));
    }
}

}  // namespace trimora
