/*
 * Checks how error numbers and exceptions become sentences for the user. errorInWords turns a
 * number into text, hasWordsFor tells whether the program has a sentence of its own for it, and
 * messageInWords uses such a sentence in place of an exception's technical detail when the detail
 * carries a fitting number.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "errors/ErrorWords.h"
#include "errors/Exception.h"

namespace trimora {
namespace {

TEST(ErrorWords, NumbersMetOnSharesReadAsSentences) {
    const struct {
        int error;
        const char* expected;
    } cases[] = {
        {EOPNOTSUPP, "The share does not allow files to be changed in place (error 95)"},
        {EIO, "The server reported an input/output error (error 5)"},
        {ENOLCK, "This file system cannot lock files (error 37)"},
        {EROFS, "The file system is read-only (error 30)"},
        {EACCES, "You do not have permission to use this file or its folder (error 13)"},
        {ENOSPC, "The disk is full (error 28)"},
        {ENAMETOOLONG, "The name is too long for this folder (error 36)"},
        {EBUSY, "The file is in use on the server (error 16)"},
        // Others keep the system's own text, still with their number.
        {ENOENT, "No such file or directory (error 2)"},
        // A number the system has no text for is not shown as "Unknown error".
        {99999, "The system reported an error (error 99999)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorInWords(c.error), c.expected);
    }
    // ENOENT does get a text from errorInWords, but it is the system's, so it does not count here.
    EXPECT_TRUE(hasWordsFor(ENOLCK));
    EXPECT_FALSE(hasWordsFor(ENOENT));
    EXPECT_FALSE(hasWordsFor(0));
}

TEST(ErrorWords, ExceptionsWithSuchANumberAreToldInItsSentence) {
    // The low 16 bits, 0x25, are 37, the number of ENOLCK on Linux. The context with the path is
    // dropped from the sentence.
    EXPECT_EQ(messageInWords(Exception(hresultDetail(0x80070025, "opening storage [/s/deck.ppt]"))),
              "This file system cannot lock files (error 37)");
    // The number is found in the first half of the pair.
    EXPECT_EQ(messageInWords(IOException(dualDetail(errnoDetail(EIO), stringDetail("/s/deck.ppt")))),
              "I/O exception. The server reported an input/output error (error 5)");
    // Others keep their detail.
    EXPECT_EQ(messageInWords(FileNotFoundException(errnoDetail(ENOENT))),
              "File not found [errno(2) - No such file or directory]");
    // This code belongs to facility 3, not 7, so its low bits are not read as an errno.
    EXPECT_EQ(messageInWords(OLEStorageException(hresultDetail(0x80030109, ""))),
              "OLE storage exception [HRESULT(80030109)]");
}

}  // namespace
}  // namespace trimora
