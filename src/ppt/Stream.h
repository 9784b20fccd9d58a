#pragma once

#include <string>

#include "storage/OLEStorage.h"

namespace trimora {

// A named root stream that holds records: read from the input storage,
// rewritten into the output storage.
class Stream {
public:
    explicit Stream(std::string name) : name(std::move(name)) {}
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // IOException ["Error creating stream [name]"] / ["Error opening stream [name]"].
    virtual void create(OLEStorage& storage);
    virtual OLEStream& getOLEStream() { return stream; }
    virtual void open(OLEStorage& storage);
    virtual uint32_t read(uint8_t* buffer, uint32_t count) { return stream.read(buffer, count); }
    virtual void seek(int32_t offset, int origin) { stream.seek(offset, origin); }
    virtual bool hasAtLeast(uint32_t n) { return stream.hasAtLeast(n); }
    virtual uint32_t tell() { return stream.tell(); }
    virtual bool isOpen() { return stream.isOpen(); }
    virtual void write(const uint8_t* buffer, uint32_t count) { stream.write(buffer, count); }

    const std::string& getName() const { return name; }

private:
    OLEStream stream;
    std::string name;
};

}  // namespace trimora
