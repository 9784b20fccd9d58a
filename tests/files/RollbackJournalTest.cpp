#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/RollbackJournal.h"
#include "files/Sha256.h"
#include "io/FileDescriptor.h"
#include "support/TestFiles.h"

namespace trimora {
namespace {

using test::Bytes;
using test::readFileBytes;
using test::writeFileBytes;
using Names = std::vector<std::string>;
using Kind = JournalRecovery::Kind;

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55, 56 and 64 bytes: the padding's edge cases.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256::toHex(Sha256::of(c.input)), c.digest) << c.input.size();
    }
    // A million bytes fed in pieces that straddle the 64-byte blocks.
    Sha256 pieces;
    const std::string chunk(997, 'a');
    size_t fed = 0;
    while (fed < 1000000) {
        const size_t n = std::min(chunk.size() - fed % 7, 1000000 - fed);
        pieces.update(chunk.data(), n);
        fed += n;
    }
    EXPECT_EQ(Sha256::toHex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

Fingerprint printOf(const Bytes& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return {bytes.size(), hash.finish()};
}

JournalRecord sampleRecord() {
    return {"Q3 \n\xff.ppt", "Q3 (Backup).ppt", printOf({1, 2, 3}), printOf({4, 5})};
}

TEST(JournalText, RoundTripsAndRefusesEveryDamage) {
    const JournalRecord record = sampleRecord();
    const std::string text = encodeJournal(record);
    ASSERT_EQ(decodeJournal(text), record);

    struct Damage {
        const char* what;
        std::string text;
    };
    std::string flipped = text;
    flipped[text.find("original ") + 9] ^= 1;  // one digit of a size
    JournalRecord slash = record;
    slash.backupName = "../elsewhere/Q3 (Backup).ppt";
    JournalRecord dotDot = record;
    dotDot.backupName = "..";
    JournalRecord same = record;
    same.backupName = same.deckName;
    const Damage damages[] = {
        {"a byte changed", flipped},
        {"cut short", text.substr(0, text.size() - 10)},
        {"empty", ""},
        {"a line added", text + "deck 41\n"},
        {"a path, checksum right", encodeJournal(slash)},
        {"a parent folder, checksum right", encodeJournal(dotDot)},
        {"the deck as its own backup", encodeJournal(same)},
    };
    for (const Damage& d : damages) {
        EXPECT_FALSE(decodeJournal(d.text).has_value()) << d.what;
    }
}

Names namesIn(const std::string& folder) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const Bytes ORIGINAL(100 * 1024 + 7, 'o');
const Bytes REPAIRED(70 * 1024 + 3, 'r');

class Recovery : public ::testing::Test {
public:
    void SetUp() override {
        writeFileBytes(deck, ORIGINAL);
        writeFileBytes(backup, ORIGINAL);
    }

    // A journal as the overwrite leaves it when killed: in place, unheld.
    std::string leaveJournal(const JournalRecord& record) {
        const Folder folder(scratch.path());
        RollbackJournal journal(folder, record);
        EXPECT_EQ(journal.getError(), 0);
        return scratch.file(journal.getName());
    }
    JournalRecord record() const { return {"deck.ppt", "deck (Backup).ppt", printOf(ORIGINAL), printOf(REPAIRED)}; }

    JournalRecovery recover(bool act = true) {
        const FileDescriptor fd(::open(deck.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(lockWholeFile(fd.get(), F_WRLCK));
        return recoverFromJournal(fd.get(), deck, act);
    }

    test::ScratchDir scratch;
    std::string deck = scratch.file("deck.ppt");
    std::string backup = scratch.file("deck (Backup).ppt");
};

TEST_F(Recovery, JournalIsWrittenPrivateAndComplete) {
    const Folder folder(scratch.path());
    RollbackJournal journal(folder, record());
    ASSERT_EQ(journal.getError(), 0);
    const std::string path = scratch.file(journal.getName());
    EXPECT_TRUE(isRandomHiddenName(journal.getName(), "deck.ppt", JOURNAL_TAG)) << journal.getName();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const Bytes text = readFileBytes(path);
    EXPECT_EQ(decodeJournal(std::string(text.begin(), text.end())), record());
    // While the overwrite runs, its journal is held: no recovery acts on it.
    EXPECT_EQ(recover().kind, Kind::None);
    EXPECT_EQ(journal.remove(), 0);
    EXPECT_EQ(namesIn(scratch.path()), (Names{"deck (Backup).ppt", "deck.ppt"}));
}

// The deck's state after a crash, the journal's, and what recovery must make
// of them.
TEST_F(Recovery, FinishesTheJobOrTouchesNothing) {
    Bytes torn(REPAIRED.begin(), REPAIRED.begin() + 50000);
    torn.insert(torn.end(), ORIGINAL.begin() + 50000, ORIGINAL.end());
    const Bytes edited = {'e', 'd', 'i', 't'};
    struct Case {
        const char* what;
        Bytes deckBytes;
        std::function<void(Recovery&, const std::string& journal)> tamper;
        bool act;
        Kind kind;
        Bytes deckAfter;
        bool journalStays;
        std::optional<Bytes> kept;  // what "deck (Interrupted).ppt" holds
    };
    auto none = [](Recovery&, const std::string&) {};
    const Case cases[] = {
        {"complete", REPAIRED, none, true, Kind::Completed, REPAIRED, false, {}},
        {"not begun", ORIGINAL, none, true, Kind::Unchanged, ORIGINAL, false, {}},
        {"torn", torn, none, true, Kind::Restored, ORIGINAL, false, torn},
        {"edited since", edited, none, true, Kind::Restored, ORIGINAL, false, edited},
        {"only reported", torn, none, false, Kind::Pending, torn, true, {}},
        {"backup gone", torn, [](Recovery& r, const std::string&) { std::filesystem::remove(r.backup); }, true,
         Kind::BackupMissing, torn, true, {}},
        {"backup edited", torn, [](Recovery& r, const std::string&) { writeFileBytes(r.backup, {'x'}); }, true,
         Kind::Untrusted, torn, true, {}},
        {"backup a link", torn,
         [](Recovery& r, const std::string&) {
             const std::string elsewhere = r.scratch.file("elsewhere");
             std::filesystem::rename(r.backup, elsewhere);
             std::filesystem::create_symlink(elsewhere, r.backup);
         },
         true, Kind::Untrusted, torn, true, {}},
        {"journal fails its checksum", torn,
         [](Recovery&, const std::string& journal) {
             Bytes text = readFileBytes(journal);
             text[text.size() - 2] ^= 1;
             writeFileBytes(journal, text);
             ::chmod(journal.c_str(), 0600);
         },
         true, Kind::Discarded, torn, false, {}},
        {"journal writable by the group", torn,
         [](Recovery&, const std::string& journal) { ::chmod(journal.c_str(), 0620); }, true, Kind::Untrusted, torn,
         true, {}},
        {"journal a link to a journal", torn,
         [](Recovery& r, const std::string& journal) {
             const std::string elsewhere = r.scratch.file("kept-journal");
             std::filesystem::rename(journal, elsewhere);
             std::filesystem::create_symlink(elsewhere, journal);
         },
         true, Kind::Untrusted, torn, true, {}},
        {"journal with a second link", torn,
         [](Recovery& r, const std::string& journal) {
             ASSERT_EQ(::link(journal.c_str(), r.scratch.file("second").c_str()), 0);
         },
         true, Kind::Untrusted, torn, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(scratch.path());
        std::filesystem::create_directory(scratch.path());
        SetUp();
        const std::string journal = leaveJournal(record());
        writeFileBytes(deck, c.deckBytes);
        c.tamper(*this, journal);
        const JournalRecovery found = recover(c.act);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(readFileBytes(deck), c.deckAfter);
        EXPECT_EQ(std::filesystem::is_symlink(journal) || std::filesystem::exists(journal), c.journalStays);
        const std::string kept = scratch.file("deck (Interrupted).ppt");
        EXPECT_EQ(std::filesystem::exists(kept), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(found.keptName, "deck (Interrupted).ppt");
            EXPECT_EQ(readFileBytes(kept), *c.kept);
        }
        // Safe to repeat: a settled journal is gone, one left alone stays so.
        const JournalRecovery again = recover(c.act);
        EXPECT_EQ(again.kind, c.journalStays ? c.kind : Kind::None);
        EXPECT_EQ(readFileBytes(deck), c.deckAfter);
    }
}

TEST_F(Recovery, AJournalNamingAnotherDeckIsNotHonoured) {
    JournalRecord other = record();
    other.deckName = "other.ppt";
    writeFileBytes(scratch.file("other.ppt"), ORIGINAL);
    const std::string planted = scratch.file(randomHiddenName("deck.ppt", JOURNAL_TAG));
    const std::string text = encodeJournal(other);
    writeFileBytes(planted, Bytes(text.begin(), text.end()));
    ASSERT_EQ(::chmod(planted.c_str(), 0600), 0);
    writeFileBytes(deck, REPAIRED);
    EXPECT_EQ(recover().kind, Kind::Untrusted);
    EXPECT_TRUE(std::filesystem::exists(planted));
    EXPECT_EQ(readFileBytes(deck), REPAIRED);
}

// Who may leave a journal: the runner or the deck's owner, nobody else.
TEST_F(Recovery, OnlyTheRunnerOrTheDecksOwnerIsTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    struct Case {
        const char* what;
        uid_t deckOwner;
        uid_t journalOwner;
        Kind kind;
    };
    const Case cases[] = {
        {"a stranger's journal", 0, 4321, Kind::Untrusted},
        {"the deck owner's journal", 4321, 4321, Kind::Restored},
        {"the runner's journal for another's deck", 4321, 0, Kind::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(deck, ORIGINAL);
        writeFileBytes(backup, ORIGINAL);
        const std::string journal = leaveJournal(record());
        writeFileBytes(deck, {'t', 'o', 'r', 'n'});
        {
            const FileDescriptor deckFd(::open(deck.c_str(), O_RDWR));
            const FileDescriptor journalFd(::open(journal.c_str(), O_RDWR));
            ASSERT_EQ(::fchown(deckFd.get(), c.deckOwner, 4321), 0);
            ASSERT_EQ(::fchown(journalFd.get(), c.journalOwner, 4321), 0);
        }
        EXPECT_EQ(recover().kind, c.kind);
        EXPECT_EQ(std::filesystem::exists(journal), c.kind == Kind::Untrusted);
        EXPECT_EQ(readFileBytes(deck), (c.kind == Kind::Untrusted ? Bytes{'t', 'o', 'r', 'n'} : ORIGINAL));
        std::filesystem::remove(journal);
        for (int i = 0; i < 10; ++i) {
            std::filesystem::remove(scratch.file(i == 0 ? "deck (Interrupted).ppt"
                                                        : "deck (Interrupted " + std::to_string(i) + ").ppt"));
        }
    }
}

}  // namespace
}  // namespace trimora
