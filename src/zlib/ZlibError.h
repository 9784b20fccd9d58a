#pragma once

#include <zlib.h>

#include "errors/Exception.h"
#include "errors/Text.h"

namespace trimora {

// A failed zlib call: IOException with a ZlibErrorDetail holding the return
// code and the stream's message (empty when zlib set none).
[[noreturn]] inline void throwZlibError(int status, const z_stream& stream) {
    throw IOException(zlibDetail(status, widen(stream.msg)));
}

}  // namespace trimora
