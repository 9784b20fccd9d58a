#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace trimora {

// What exactly failed: a code and a text. Owned by the exception that carries it.
class ErrorDetail {
public:
    virtual ~ErrorDetail() = default;
    virtual int32_t getCode() const = 0;
    virtual std::string getText() const = 0;
};

using ErrorDetailPtr = std::shared_ptr<const ErrorDetail>;

class StringErrorDetail : public ErrorDetail {
public:
    explicit StringErrorDetail(std::string text) : text(std::move(text)) {}
    int32_t getCode() const override { return 0; }
    std::string getText() const override { return text; }

private:
    std::string text;
};

// A run-time library error number; its text is the system's message for it.
class ErrnoErrorDetail : public ErrorDetail {
public:
    explicit ErrnoErrorDetail(int32_t code) : code(code) {}
    int32_t getCode() const override { return code; }
    std::string getText() const override;

private:
    int32_t code;
};

// A 32-bit HRESULT and the action that produced it. Facility-7 codes carry an
// operating-system error number in their low 16 bits and get its text.
class HRESULTErrorDetail : public ErrorDetail {
public:
    HRESULTErrorDetail(uint32_t code, std::string context) : code(code), context(std::move(context)) {}
    int32_t getCode() const override { return static_cast<int32_t>(code); }
    std::string getText() const override;

private:
    uint32_t code;
    std::string context;
};

class ZlibErrorDetail : public ErrorDetail {
public:
    ZlibErrorDetail(int32_t code, std::string message) : code(code), message(std::move(message)) {}
    int32_t getCode() const override { return code; }
    std::string getText() const override;

private:
    int32_t code;
    std::string message;
};

class DualErrorDetail : public ErrorDetail {
public:
    DualErrorDetail(ErrorDetailPtr first, ErrorDetailPtr second)
        : first(std::move(first)), second(std::move(second)) {}
    int32_t getCode() const override { return 0; }
    std::string getText() const override;
    const ErrorDetail* getFirst() const { return first.get(); }
    const ErrorDetail* getSecond() const { return second.get(); }

private:
    ErrorDetailPtr first;
    ErrorDetailPtr second;
};

// Convenience makers so throw sites stay one line long.
inline ErrorDetailPtr stringDetail(std::string text) {
    return std::make_shared<StringErrorDetail>(std::move(text));
}
inline ErrorDetailPtr errnoDetail(int32_t code) { return std::make_shared<ErrnoErrorDetail>(code); }
inline ErrorDetailPtr hresultDetail(uint32_t code, std::string context) {
    return std::make_shared<HRESULTErrorDetail>(code, std::move(context));
}
inline ErrorDetailPtr zlibDetail(int32_t code, std::string message) {
    return std::make_shared<ZlibErrorDetail>(code, std::move(message));
}
inline ErrorDetailPtr dualDetail(ErrorDetailPtr first, ErrorDetailPtr second) {
    return std::make_shared<DualErrorDetail>(std::move(first), std::move(second));
}

}  // namespace trimora
