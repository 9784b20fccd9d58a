/*
 * Turns an error number, or an exception carrying one, into a sentence for the user. errnoOf digs
 * the number out of the detail, sentenceFor looks it up in the table, and errorInWords translates
 * the result and appends the number. Numbers without an entry keep the exception's own message in
 * messageInWords, but get the system's text in errorInWords.
 */
#include "errors/ErrorWords.h"

#include <cerrno>

#include "errors/Exception.h"
#include "errors/HResult.h"
#include "errors/Text.h"
#include "errors/Translation.h"

#include <typeinfo>

namespace trimora {

const char* const ANOTHER_REPAIR = N_("Another repair is using this file");

namespace {

struct Words {
    int error;
    const char* sentence;
};

// One table for every message that shows an error number.
constexpr Words TABLE[] = {
    {EOPNOTSUPP, N_("The share does not allow files to be changed in place")},
    {EIO, N_("The server reported an input/output error")},
    {ENOLCK, N_("This file system cannot lock files")},
    {EROFS, N_("The file system is read-only")},
    {EACCES, N_("You do not have permission to use this file or its folder")},
    {EPERM, N_("The file system does not permit this change")},
    {ENOSPC, N_("The disk is full")},
    {EDQUOT, N_("Your disk quota is used up")},
    {ENAMETOOLONG, N_("The name is too long for this folder")},
    {EBUSY, N_("The file is in use on the server")},
    {ENOTCONN, N_("The connection to the server was lost")},
    {ECONNABORTED, N_("The connection to the server was lost")},
    {ECONNRESET, N_("The connection to the server was lost")},
    {EHOSTUNREACH, N_("The server cannot be reached")},
    {ETIMEDOUT, N_("The server did not answer in time")},
    {ENOSYS, N_("The file system does not support this operation")},
    {EMLINK, N_("The file has too many links")},
};

// Returns the untranslated sentence, or null when the table has no entry; callers translate it
// when they show it.
const char* sentenceFor(int error) {
    for (const Words& words : TABLE) {
        if (words.error == error) {
            return words.sentence;
        }
    }
    return nullptr;
}

}  // namespace

// A null detail fails every cast and gives 0, which means no number was found.
int errnoOf(const ErrorDetail* detail) {
    if (const auto* number = dynamic_cast<const ErrnoErrorDetail*>(detail)) {
        return number->getCode();
    }
    if (const auto* code = dynamic_cast<const HRESULTErrorDetail*>(detail)) {
        const auto value = static_cast<uint32_t>(code->getCode());
        return hresult::facility(value) == hresult::FACILITY_WIN32 ? static_cast<int>(value & 0xFFFFu) : 0;
    }
    if (const auto* pair = dynamic_cast<const DualErrorDetail*>(detail)) {
        // The first half wins if it has a number: a text paired with errno 28 gives 28, while 5
        // paired with 28 gives 5. Pairs inside pairs are searched the same way.
        const int first = errnoOf(pair->getFirst());
        return first != 0 ? first : errnoOf(pair->getSecond());
    }
    return 0;
}

std::string messageInWords(const Exception& e) {
    const int error = errnoOf(e.getDetail());
    // The table has no entry for 0, so exceptions without a system error number also leave here
    // with their message intact.
    if (!hasWordsFor(error)) {
        return e.getMessage();
    }
    // "General exception" says nothing the sentence does not.
    return typeid(e) == typeid(Exception) ? errorInWords(error) : e.getDescription() + ". " + errorInWords(error);
}

bool hasWordsFor(int error) { return sentenceFor(error) != nullptr; }

std::string errorInWords(int error) {
    const char* sentence = sentenceFor(error);
    std::string text = sentence ? std::string(translate(sentence)) : systemMessageFor(error);
    // Keeps the error number from standing alone when the system has no text for it either.
    if (text.empty()) {
        text = _("The system reported an error");
    }
    // TRANSLATORS: follows a sentence that says what went wrong; %s is the system's error number.
    return text + printed(_(" (error %s)"), {std::to_string(error)});
}

}  // namespace trimora
