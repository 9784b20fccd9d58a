/*
 * Pins down the exact text that exceptions compose from their class description and an optional
 * detail, and the helpers that the details rely on. A table of cases covers the classes and the
 * kinds of detail, and separate tests cover catching through a base class, the stored codes and
 * the shared ownership of details. The remaining tests concern text from the system and the
 * mapping between errno numbers and HRESULT codes. Expected strings are compared whole in nearly
 * every case, so a changed bracket, blank or comma counts as a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "errors/Text.h"

namespace trimora {
namespace {

using testing::EndsWith;
using testing::StartsWith;

// One row of the message table. The text is composed through a function rather than stored, so
// that the exception is built and read inside the loop, under the trace that names the row.
struct MessageCase {
    const char* name;
    std::function<std::string()> compose;
    std::string expected;
};

// Returns a function that builds an exception of type E around the detail and reads its message.
// The shared pointer is captured by value, which keeps the detail alive until the row is run; the
// default null pointer stands for an exception without a detail, whose message has no brackets.
template <typename E>
std::function<std::string()> messageOf(ErrorDetailPtr detail = nullptr) {
    return [detail] { return E(detail).getMessage(); };
}

// The rows follow one pattern: the description, then the detail in square brackets with its parts
// joined by " - ". For an HRESULT the parts are the code, the system's text and the context, and
// empty parts are left out together with their dash. Thus 0x8007001C is facility 7 with low bits
// 0x1C, or 28, and gains "No space left on device", while 0x80030021 is facility 3 and shows only
// its context. 0x8007FFFF is facility 7, but its number has no system text, so the code stands
// alone.
std::vector<MessageCase> messageCases() {
    return {
        // Every class without a detail reads as its description alone.
        {"Exception", messageOf<Exception>(), "General exception"},
        {"IOException", messageOf<IOException>(), "I/O exception"},
        {"FileNotFound", messageOf<FileNotFoundException>(), "File not found"},
        {"FileCreate", messageOf<FileCreateException>(), "File creation failed"},
        {"SeekNotSupported", messageOf<SeekNotSupportedException>(),
         "Seek not supported for this stream type"},
        {"TempFileCreation", messageOf<TempFileCreationException>(), "Temporary file creation failed"},
        {"OldVersion", messageOf<OldVersionException>(), "Old version of PowerPoint"},
        {"PropertySize", messageOf<PropertySizeException>(), "Property record size exception"},
        {"OLEStorage", messageOf<OLEStorageException>(), "OLE storage exception"},
        {"OLEStorageSharing", messageOf<OLEStorageSharingException>(), "OLE storage sharing violation"},
        {"OLEStorageNotStorage", messageOf<OLEStorageNotStorageException>(),
         "The file exists but is not a storage object"},

        // String details, including an empty one that still gets its brackets.
        {"EmptyString", messageOf<IOException>(stringDetail("")), "I/O exception []"},
        {"String", messageOf<OldVersionException>(stringDetail("PP40 stream found")),
         "Old version of PowerPoint [PP40 stream found]"},

        // Errno details: decimal number, then the system's text.
        {"Errno", messageOf<FileCreateException>(errnoDetail(2)),
         "File creation failed [errno(2) - No such file or directory]"},
        {"ErrnoDiskFull", messageOf<IOException>(errnoDetail(28)),
         "I/O exception [errno(28) - No space left on device]"},

        // HRESULT details: lower-case hex without fill; system text only for facility 7.
        {"HResultZero", messageOf<IOException>(hresultDetail(0, "reading 0 bytes from stream")),
         "I/O exception [HRESULT(0) - reading 0 bytes from stream]"},
        {"HResultStorage",
         messageOf<Exception>(hresultDetail(hresult::STG_E_LOCKVIOLATION, "opening storage [/home/u/deck.ppt]")),
         "General exception [HRESULT(80030021) - opening storage [/home/u/deck.ppt]]"},
        {"HResultSmall", messageOf<Exception>(hresultDetail(0x5, "")), "General exception [HRESULT(5)]"},
        {"HResultWin32NoContext", messageOf<TempFileCreationException>(hresultDetail(0x80070002, "")),
         "Temporary file creation failed [HRESULT(80070002) - No such file or directory]"},
        {"HResultWin32Context", messageOf<IOException>(hresultDetail(0x8007001C, "writing 512 bytes")),
         "I/O exception [HRESULT(8007001c) - No space left on device - writing 512 bytes]"},
        {"HResultWin32Unknown", messageOf<TempFileCreationException>(hresultDetail(0x8007FFFF, "")),
         "Temporary file creation failed [HRESULT(8007ffff)]"},

        // zlib details: names for -6..-2, decimal otherwise, message only if present.
        {"ZlibVersion", messageOf<IOException>(zlibDetail(-6, "")), "I/O exception [zlib(Z_VERSION_ERROR)]"},
        {"ZlibBuf", messageOf<IOException>(zlibDetail(-5, "")), "I/O exception [zlib(Z_BUF_ERROR)]"},
        {"ZlibMem", messageOf<IOException>(zlibDetail(-4, "")), "I/O exception [zlib(Z_MEM_ERROR)]"},
        {"ZlibData", messageOf<IOException>(zlibDetail(-3, "incorrect header check")),
         "I/O exception [zlib(Z_DATA_ERROR) - incorrect header check]"},
        {"ZlibDataNoMessage", messageOf<IOException>(zlibDetail(-3, "")), "I/O exception [zlib(Z_DATA_ERROR)]"},
        {"ZlibStream", messageOf<IOException>(zlibDetail(-2, "")), "I/O exception [zlib(Z_STREAM_ERROR)]"},
        {"ZlibErrno", messageOf<IOException>(zlibDetail(-1, "")), "I/O exception [zlib(-1)]"},
        {"ZlibNeedDict", messageOf<IOException>(zlibDetail(2, "")), "I/O exception [zlib(2)]"},
        {"ZlibUnknown", messageOf<IOException>(zlibDetail(-7, "odd")), "I/O exception [zlib(-7) - odd]"},

        // A pair of details: its own brackets, no blank after the comma.
        {"DualFileNotFound",
         messageOf<FileNotFoundException>(dualDetail(errnoDetail(2), stringDetail("/home/u/deck.ppt"))),
         "File not found [[errno(2) - No such file or directory,/home/u/deck.ppt]]"},
        {"DualNested",
         messageOf<Exception>(dualDetail(hresultDetail(0x80030020, ""), dualDetail(stringDetail("a"), zlibDetail(-5, "")))),
         "General exception [[HRESULT(80030020),[a,zlib(Z_BUF_ERROR)]]]"},
    };
}

TEST(ExceptionMessage, ComposesExactlyForEveryClassAndDetailKind) {
    for (const MessageCase& c : messageCases()) {
        // Names the row in a failure report, since all the rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.compose(), c.expected);
    }
}

TEST(ExceptionMessage, NegativeErrnoKeepsItsSign) {
    // Only the beginning is compared, because the words for an invalid number are left to the C
    // library.
    EXPECT_THAT(IOException(errnoDetail(-1)).getMessage(), StartsWith("I/O exception [errno(-1) - "));
}

// The handlers catch by reference to a base class, so the object keeps its real type and
// getMessage still finds the derived description. Catching by value would slice it down to the
// base.
TEST(ExceptionMessage, DescriptionComesFromTheActualClassWhenCaughtAsBase) {
    try {
        throw OLEStorageNotStorageException();
    } catch (const OLEStorageException& e) {
        EXPECT_EQ(e.getMessage(), "The file exists but is not a storage object");
    }
    try {
        throw FileNotFoundException(dualDetail(errnoDetail(2), stringDetail("x.ppt")));
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "File not found [[errno(2) - No such file or directory,x.ppt]]");
        // what() must give the same text as getMessage(). The macro compares the characters, as a
        // plain comparison of two C strings would compare pointers.
        EXPECT_STREQ(e.what(), "File not found [[errno(2) - No such file or directory,x.ppt]]");
    }
}

// EXPECT_THROW accepts a type derived from the one named, so each line proves that a handler for
// the base also receives the derived class. Changing a base class here would change which handlers
// callers end up in.
TEST(ExceptionMessage, FamilyTreeLetsCallersCatchByKind) {
    EXPECT_THROW(throw FileNotFoundException(), IOException);
    EXPECT_THROW(throw FileCreateException(), IOException);
    EXPECT_THROW(throw SeekNotSupportedException(), IOException);
    EXPECT_THROW(throw TempFileCreationException(), IOException);
    EXPECT_THROW(throw OLEStorageSharingException(), OLEStorageException);
    EXPECT_THROW(throw OLEStorageNotStorageException(), OLEStorageException);
    EXPECT_THROW(throw OldVersionException(), Exception);
    EXPECT_THROW(throw PropertySizeException(), Exception);
    // Not every failure is an I/O failure.
    bool caughtAsIo = false;
    // Handlers are tried in order, so the I/O one would win if the storage exception belonged to
    // that family. The second handler absorbs the exception, leaving the flag false, rather than
    // letting it escape from the test.
    try {
        throw OLEStorageSharingException();
    } catch (const IOException&) {
        caughtAsIo = true;
    } catch (const Exception&) {
    }
    EXPECT_FALSE(caughtAsIo);
}

TEST(ErrorDetail, CodesAreStoredAsGiven) {
    EXPECT_EQ(StringErrorDetail("x").getCode(), 0);
    EXPECT_EQ(ErrnoErrorDetail(13).getCode(), 13);
    // The code is returned as a signed 32-bit number, so 0x80030021 reads as -2147287007. The cast
    // gives the expected value the same type and bits.
    EXPECT_EQ(HRESULTErrorDetail(0x80030021, "").getCode(), static_cast<int32_t>(0x80030021u));
    EXPECT_EQ(ZlibErrorDetail(-3, "m").getCode(), -3);
    // A pair has no single code and reports 0, although its first part holds 2. Code that needs
    // the number has to look into the parts.
    EXPECT_EQ(DualErrorDetail(errnoDetail(2), stringDetail("p")).getCode(), 0);
}

// Counts its own destructions so shared ownership can be observed.
class CountingDetail : public ErrorDetail {
public:
    // Keeps a reference to the caller's counter, so the counter must outlive every owner of the
    // detail. The tests declare it outside the inner block for that reason.
    explicit CountingDetail(int& destroyed) : destroyed(destroyed) {}
    ~CountingDetail() override { ++destroyed; }
    int32_t getCode() const override { return 7; }
    std::string getText() const override { return "counted"; }

private:
    int& destroyed;
};

// Copies of an exception share one detail through its shared pointer. The inner block ends the
// last owner's life before the final count is read.
TEST(ErrorDetail, SharedByCopiesAndDestroyedOnceWhenTheLastCopyGoes) {
    int destroyed = 0;
    {
        // Held by a unique_ptr so that the first exception can be destroyed early, while its copy
        // is still in use.
        auto original = std::make_unique<IOException>(std::make_shared<CountingDetail>(destroyed));
        IOException copy = *original;
        original.reset();
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(copy.getMessage(), "I/O exception [counted]");
        try {
            // Throwing a named object creates another copy, which adds a further owner. That owner
            // is gone after the handler, yet the count must still be 0 because the local copy
            // remains.
            throw copy;
        } catch (const Exception& caught) {
            EXPECT_EQ(caught.getMessage(), "I/O exception [counted]");
            EXPECT_EQ(caught.getDetail()->getCode(), 7);
        }
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ErrorDetail, DualOwnsBothPartsAndReleasesThemOnce) {
    int destroyed = 0;
    {
        // Both parts add to the same counter, so the expected 2 means one destruction for each. A
        // 1 would point to a leaked part.
        Exception e(dualDetail(std::make_shared<CountingDetail>(destroyed), std::make_shared<CountingDetail>(destroyed)));
        EXPECT_EQ(e.getMessage(), "General exception [[counted,counted]]");
    }
    EXPECT_EQ(destroyed, 2);
}

// A null pointer has to be handled apart, since building a std::string from one is undefined. It
// gives the same result as empty text, so a caller cannot tell the two cases apart.
TEST(Widen, PassesAsciiBytesAndTreatsAbsentTextAsEmpty) {
    EXPECT_EQ(widen(nullptr), "");
    EXPECT_EQ(widen(""), "");
    EXPECT_EQ(widen("incorrect header check"), "incorrect header check");
}

TEST(SystemErrorText, KnownNumbersHaveTextUnknownOnesNoMessage) {
    EXPECT_EQ(systemErrorText(2), "No such file or directory");
    EXPECT_EQ(systemMessageFor(2), "No such file or directory");
    // The two helpers differ for a number without a text: systemMessageFor gives an empty string,
    // which lets a message leave that part out, while systemErrorText still returns some words.
    EXPECT_EQ(systemMessageFor(0xFFFF), "");
    // An errno detail still names an unknown number in the C library's words.
    EXPECT_EQ(ErrnoErrorDetail(0xFFFF).getText(), "errno(65535) - " + systemErrorText(0xFFFF));
    EXPECT_FALSE(systemErrorText(0xFFFF).empty());
}

// A positive number keeps its low 16 bits and is joined with 0x80070000: 28 is 0x1C and gives
// 0x8007001C, while 0x12345 is cut to 0x2345. Zero and negative numbers skip this and keep their
// bits, so -5 appears as 0xFFFFFFFB in two's complement.
TEST(HResult, FromErrnoMakesFacilitySevenCodes) {
    struct Case {
        int error;
        uint32_t expected;
    };
    const Case cases[] = {
        {2, 0x80070002u},
        {28, 0x8007001Cu},
        {0x12345, 0x80072345u},  // only the low 16 bits are kept
        {0, 0u},                 // not an error number: kept unchanged
        {-5, 0xFFFFFFFBu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(hresult::fromErrno(c.error), c.expected);
    }
    // Reads the facility back from a converted number, which closes the circle with the message
    // rows that add system text for facility 7. The storage code gives 3, so it is kept apart from
    // converted errno values.
    EXPECT_EQ(hresult::facility(hresult::fromErrno(13)), hresult::FACILITY_WIN32);
    EXPECT_EQ(hresult::facility(hresult::STG_E_SHAREVIOLATION), 3u);
}

}  // namespace
}  // namespace trimora
