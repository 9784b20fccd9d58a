#pragma once

namespace trimora {

// Receives one call per shape whose OLE flag a repair clears.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void objectFixed() = 0;
};

}  // namespace trimora
