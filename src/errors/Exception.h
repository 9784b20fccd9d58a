#pragma once

#include <exception>
#include <string>

#include "errors/ErrorDetail.h"
#include "errors/Translation.h"
#include "errors/Translation.h"
#include "errors/Translation.h"

namespace trimora {

// Base of every failure the program detects itself. Copies share one detail,
// which is destroyed when the last copy goes.
class Exception : public std::exception {
public:
    explicit Exception(ErrorDetailPtr detail = nullptr) : detail(std::move(detail)) {}
    ~Exception() override = default;

    virtual std::string getDescription() const { return translate("General exception"); }

    // The one line the user sees: description, then " [" detail "]" if any.
    std::string getMessage() const;

    const ErrorDetail* getDetail() const { return detail.get(); }

    // For diagnostics outside the program's own reporting (test output).
    const char* what() const noexcept override;

private:
    ErrorDetailPtr detail;
    mutable std::string whatText;
};

// Text is the description in English; users read it in their language.
// Text is the description in English; users read it in their language.
// Text is the description in English; users read it in their language.
#define TRIMORA_EXCEPTION(Name, Base, Text)                                   \
    class Name : public Base {                                                \
    public:                                                                   \
        explicit Name(ErrorDetailPtr detail = nullptr) : Base(std::move(detail)) {} \
        std::string getDescription() const override { return translate(Text); } \
    };

TRIMORA_EXCEPTION(IOException, Exception, "I/O exception")
TRIMORA_EXCEPTION(FileNotFoundException, IOException, "File not found")
TRIMORA_EXCEPTION(FileCreateException, IOException, "File creation failed")
TRIMORA_EXCEPTION(SeekNotSupportedException, IOException, "Seek not supported for this stream type")
TRIMORA_EXCEPTION(TempFileCreationException, IOException, "Temporary file creation failed")
TRIMORA_EXCEPTION(OldVersionException, Exception, "Old version of PowerPoint")
TRIMORA_EXCEPTION(PropertySizeException, Exception, "Property record size exception")
TRIMORA_EXCEPTION(OLEStorageException, Exception, "OLE storage exception")
TRIMORA_EXCEPTION(OLEStorageSharingException, OLEStorageException, "OLE storage sharing violation")
TRIMORA_EXCEPTION(OLEStorageNotStorageException, OLEStorageException,
                  "The file exists but is not a storage object")

#undef TRIMORA_EXCEPTION

}  // namespace trimora
