#include "ppt/Record.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "errors/Exception.h"
#include "io/BackgroundRelease.h"
#include "io/FileDescriptor.h"
#include "io/FileStreams.h"
#include "zlib/ParallelDeflate.h"
#include "ppt/ProgressStreams.h"
#include "storage/OLEStorage.h"

namespace trimora {

void Record::readHeader(InputStream& in) {
    uint8_t header[HEADER_SIZE] = {0};
    in.read(header, HEADER_SIZE);
    verAndInstance = readLE16(header);
    recType = readLE16(header + 2);
    recLen = readLE32(header + 4);
    bodyOffset = static_cast<uint32_t>(in.tell());
    replacementData = nullptr;
    replacementSize = 0;
    replacementFile.reset();
    uncompressedSize = 0;
}

void Record::setHeader(const RecordHeader& header) {
    verAndInstance = header.verAndInstance;
    recType = header.recType;
    recLen = header.recLen;
    bodyOffset = static_cast<uint32_t>(header.bodyOffset);
    replacementData = nullptr;
    replacementSize = 0;
    replacementFile.reset();
    uncompressedSize = 0;
}

uint32_t Record::readHeaderAt(InputStream& in, uint32_t offset) {
    in.seek(static_cast<int32_t>(offset), SEEK_FROM_BEGIN);
    readHeader(in);
    return bodyOffset;
}

void Record::setReplacementData(const uint8_t* data, uint32_t size) {
    replacementData = data;
    replacementSize = size;
}

TempFile& Record::getReplacementFile() {
    if (!replacementFile) {
        replacementFile = std::make_unique<TempFile>();
    }
    return *replacementFile;
}

namespace {

// A small replacement is compressed in memory and written back over itself:
// a deck with thousands of small embedded presentations would otherwise pay
// for a second temporary file and a deflater's buffers for each.
bool compressSmallFile(const std::string& path, uint64_t size, Progress* progress) {
    std::vector<uint8_t> plain(static_cast<size_t>(size));
    {
        FileInputStream file(path);
        ProgressInputStream input(file, progress);
        size_t got = 0;
        while (got < plain.size()) {
            const uint32_t n = input.read(plain.data() + got, static_cast<uint32_t>(plain.size() - got));
            if (n == 0) {
                return false;
            }
            got += n;
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(size));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, plain.data(), static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return false;
    }
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.isOpen()) {
        return false;
    }
    // Written over from the start and then cut, never emptied first: ext4
    // writes a file emptied and refilled out to disk when it is closed.
    // Should the compressed bytes fail to go in, the plain ones go back, or
    // the repair fails.
    auto writeOver = [&fd](const std::vector<uint8_t>& bytes, size_t count) {
        for (size_t done = 0; done < count;) {
            const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, count - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? errno : EIO;
            }
            done += static_cast<size_t>(n);
        }
        return ::ftruncate(fd.get(), static_cast<off_t>(count)) == 0 ? 0 : errno;
    };
    const int error = writeOver(packed, packedSize);
    if (error == 0) {
        return true;
    }
    if (writeOver(plain, plain.size()) != 0) {
        throw IOException(errnoDetail(error));
    }
    return false;
}

}  // namespace

bool Record::compressReplacement(Progress* progress, BackgroundRelease* release) {
    if (!replacementFile) {
        return false;
    }
    const int64_t size = replacementFile->getSize64();
    if (size >= 0 && size <= PARALLEL_CHUNK_SIZE) {
        try {
            return compressSmallFile(replacementFile->getPath(), static_cast<uint64_t>(size), progress);
        } catch (const IOException&) {
            throw;  // the file could not be given its plain bytes back
        } catch (...) {
            return false;
        }
    }
    try {
        auto compressed = std::make_unique<TempFile>();
        {
            FileInputStream file(replacementFile->getPath());
            ProgressInputStream input(file, progress);
            FileOutputStream output(compressed->getPath(), false);
            deflateParallel(input, output);
            output.close(Persistence::Temporary);
        }
        std::swap(replacementFile, compressed);
        releaseLater(release, compressed);  // the uncompressed file
        return true;
    } catch (...) {
        // Stored uncompressed instead; a stop asked for meanwhile is heard
        // at the next piece of work.
        return false;
    }
}

void Record::writeHeader(OutputStream& out) const {
    uint8_t header[HEADER_SIZE];
    writeLE16(header, verAndInstance);
    writeLE16(header + 2, recType);
    writeLE32(header + 4, recLen);
    out.write(header, HEADER_SIZE);
}

void Record::writeStoredBody(OutputStream& out, OLEStream& source, uint32_t from, uint32_t count) const {
    if (count == 0) {
        return;
    }
    // A body that the stream cannot hold in full would be written short while
    // the header claims recLen bytes: refuse instead.
    uint64_t end = static_cast<uint64_t>(bodyOffset) + from + count;
    if (end > source.getSize()) {
        throw IOException(stringDetail("Record body extends beyond the end of the stream"));
    }
    source.seek(static_cast<int32_t>(bodyOffset + from), SEEK_FROM_BEGIN);
    OLEStreamInputStream in(source);
    LimitedInputStream body(in, count);
    if (copyStream(body, out) != count) {
        throw IOException(stringDetail("Record body extends beyond the end of the stream"));
    }
}

uint32_t Record::write(OutputStream& out, OLEStream& source) {
    writeHeader(out);
    if (isContainer()) {
        return HEADER_SIZE;
    }
    if (replacementData) {
        uint32_t fromBuffer = std::min(replacementSize, recLen);
        out.write(replacementData, fromBuffer);
        writeStoredBody(out, source, fromBuffer, recLen - fromBuffer);
    } else if (replacementFile) {
        uint64_t written = 0;
        if ((verAndInstance & 0xFFF0) == 0x0010) {
            uint8_t prefix[4];
            writeLE32(prefix, uncompressedSize);
            out.write(prefix, 4);
            written += 4;
        }
        TempFileInputStream input(*replacementFile);
        written += copyStream(input, out);
        // The document's offsets were computed from recLen: a body of another
        // size would corrupt every offset after it.
        if (written != recLen) {
            throw IOException(stringDetail("Replacement body does not match the record length"));
        }
    } else {
        writeStoredBody(out, source, 0, recLen);
    }
    return HEADER_SIZE + recLen;
}

}  // namespace trimora
