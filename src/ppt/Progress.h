#pragma once

#include <cstdint>

namespace trimora {

// What a repair reports while it works.
class Progress {
public:
    virtual ~Progress() = default;
    // One call per shape whose OLE flag a repair clears.
    virtual void objectFixed() = 0;
    // Bytes of work just done: read, inflated, copied or written. May throw
    // to stop the work (the repair was asked to stop).
    virtual void workDone(uint64_t /*bytes*/) {}
    // Bytes of work found to lie ahead (an embedded presentation to read, a
    // file to write), so that the fraction done can be told.
    virtual void workAhead(uint64_t /*bytes*/) {}
};

}  // namespace trimora
