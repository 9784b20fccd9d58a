#pragma once

#include <cstdint>

#include "io/InputStream.h"
#include "ppt/Progress.h"

namespace trimora {

// Streams that report the bytes passing through as work done. The progress
// is optional; a report may throw to stop the work.

class ProgressInputStream : public InputStreamDecorator {
public:
    ProgressInputStream(InputStream& inner, Progress* progress) : InputStreamDecorator(inner), progress(progress) {}
    uint32_t read(uint8_t* buffer, uint32_t count) override {
        const uint32_t got = inner->read(buffer, count);
        if (progress) {
            progress->workDone(got);
        }
        return got;
    }

private:
    Progress* progress;
};

class ProgressOutputStream : public OutputStreamDecorator {
public:
    ProgressOutputStream(OutputStream& inner, Progress* progress) : OutputStreamDecorator(inner), progress(progress) {}
    void writeByte(int value) override {
        inner->writeByte(value);
        report(1);
    }
    void write(const uint8_t* buffer, uint32_t count) override {
        inner->write(buffer, count);
        report(count);
    }

private:
    void report(uint64_t count) {
        if (progress) {
            progress->workDone(count);
        }
    }
    Progress* progress;
};

}  // namespace trimora
