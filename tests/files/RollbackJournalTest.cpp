/*
 * Tests the SHA-256 code, the text form of a rollback journal and the recovery of a deck whose
 * overwrite was cut short. The recovery tests share a fixture that puts a deck and a backup with
 * the same bytes in one folder and keeps journals in another. A typical case writes a journal,
 * sets the deck to bytes that a crash could leave, runs recovery and then looks at the deck, both
 * folders and the journal. The order matters, because a record takes its prints and the deck's
 * inode from the files as they are at that moment.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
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
        // The first piece is 997 bytes. From then on fed % 7 is 3, so 1005 pieces of 994 bytes
        // follow, and the minimum cuts the last one to 33 so that the total is exactly a million.
        // As 994 is no multiple of 64, the pieces keep ending at other places within a block.
        const size_t n = std::min(chunk.size() - fed % 7, 1000000 - fed);
        pieces.update(chunk.data(), n);
        fed += n;
    }
    EXPECT_EQ(Sha256::toHex(pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The same size and seed give the same bytes, so a test can build its expectation again instead of
// keeping a copy. Seeds 1 and 2 differ by 13 modulo 251 at every index (13 against 26 at index 0),
// so the original and the repair have no equal byte at the same offset.
Bytes patterned(size_t size, int seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 13 + i / 4096) % 251);
    }
    return bytes;
}

FilePrints printsOf(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    FilePrints prints;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void.
    EXPECT_EQ(filePrintsOf(fd.get(), prints), 0);
    return prints;
}

Names namesIn(const std::string& folder) {
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no set order, so they are sorted to be comparable
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Both sizes end in a partial block: 102407 bytes are 25 blocks of 4096 and 7 bytes, 71683 bytes
// are 17 blocks and 2051 bytes. The repair is the shorter one, so a half-written deck still has
// the original's tail.
const Bytes ORIGINAL = patterned(100 * 1024 + 7, 1);
const Bytes REPAIRED = patterned(70 * 1024 + 3, 2);

class Recovery : public ::testing::Test {
public:
    void SetUp() override {
        std::filesystem::create_directory(decks);
        // create_directory leaves the mode to the umask, so the chmod after it sets the private
        // mode explicitly.
        std::filesystem::create_directory(statePath);
        ::chmod(statePath.c_str(), 0700);
        writeFileBytes(deck, ORIGINAL);
        writeFileBytes(backup, ORIGINAL);
        writeFileBytes(scratch.file("repaired.bin"), REPAIRED);
    }

    // Gives each table case fresh folders. Files placed directly in the scratch folder survive
    // this, so two cases must not both link() to the same name there: the second call would fail.
    void reset() {
        std::filesystem::remove_all(decks);
        std::filesystem::remove_all(statePath);
        SetUp();
    }

    // Call this while the deck exists and the backup still has the original bytes: device and
    // inode come from the deck, the original's prints from the backup. Tests that need another
    // record change the returned copy.
    JournalRecord record() const {
        JournalRecord r;
        r.folder = decks;
        // The fixture creates no file at the second name, so recovery has to manage with one
        // recorded name that leads to the deck.
        r.names = {deck, scratch.file("elsewhere/link.ppt")};
        struct stat info {};
        EXPECT_EQ(::stat(deck.c_str(), &info), 0);
        r.device = info.st_dev;
        r.inode = info.st_ino;
        r.backupPath = backup;
        // Fixed times in the past, so that a restored deck can be told from one that merely got
        // the time of the restoring write.
        r.modifiedSeconds = 1000000000;
        r.modifiedNanoseconds = 123456789;
        r.original = printsOf(backup);
        r.repaired = printsOf(scratch.file("repaired.bin"));
        return r;
    }

    // A journal as the overwrite leaves it when killed: in place, unheld.
    std::string leaveJournal(const JournalRecord& r) {
        const Folder folder(statePath);
        // The destructor lets go of the journal but keeps its file; only remove() deletes it.
        // Callers count on finding the file at the returned path.
        RollbackJournal journal(folder, r);
        EXPECT_EQ(journal.getError(), 0);
        return statePath + "/" + journal.getName();
    }

    // Opens and locks the deck anew on each call and lets go of both on return, so a test can run
    // recovery twice. The descriptor is open for writing even when act is false, since a write
    // lock needs that.
    JournalRecovery recover(bool act = true) {
        const FileDescriptor fd(::open(deck.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(lockWholeFile(fd.get(), F_WRLCK));
        const Folder folder(statePath);
        return recoverFromJournal(folder, fd.get(), act);
    }

    test::ScratchDir scratch;
    std::string decks = scratch.file("decks");
    std::string statePath = scratch.file("state");
    std::string deck = decks + "/deck.ppt";
    std::string backup = decks + "/deck (Backup).ppt";
};

// The damages are of two sorts. The first four alter the text after encoding, so the checksum can
// give them away. The last three are encoded from a bad record and carry a right checksum, so the
// decoder must refuse them for their content.
TEST_F(Recovery, JournalTextRoundTripsAndRefusesEveryDamage) {
    const JournalRecord r = record();
    const std::string text = encodeJournal(r);
    ASSERT_EQ(decodeJournal(text), r);

    std::string flipped = text;
    // The label with its blank is 9 characters long, so this hits the first digit after it.
    // Flipping the lowest bit turns a digit into another digit, such as 4 into 5, and the line
    // still reads as a number.
    flipped[text.find("original ") + 9] ^= 1;  // one digit of a size
    JournalRecord relative = r;
    relative.backupPath = "deck (Backup).ppt";
    JournalRecord shortList = r;
    // The size stays as it was, so the list is now one block short of what the size calls for.
    shortList.repaired.blocks.pop_back();
    JournalRecord noNames = r;
    noNames.names.clear();
    const std::pair<const char*, std::string> damages[] = {
        {"a byte changed", flipped},
        {"cut short", text.substr(0, text.size() - 10)},
        {"empty", ""},
        {"a line added", text + "folder 2f\n"},
        {"a relative path, checksum right", encodeJournal(relative)},
        {"a block missing, checksum right", encodeJournal(shortList)},
        {"no name, checksum right", encodeJournal(noNames)},
    };
    for (const auto& [what, damaged] : damages) {
        EXPECT_FALSE(decodeJournal(damaged).has_value()) << what;
    }
}

TEST_F(Recovery, JournalIsWrittenPrivateInTheStateFolder) {
    const Folder folder(statePath);
    RollbackJournal journal(folder, record());
    ASSERT_EQ(journal.getError(), 0);
    EXPECT_TRUE(isRandomHiddenName(journal.getName(), JOURNAL_OWNER, JOURNAL_TAG)) << journal.getName();
    const std::string path = statePath + "/" + journal.getName();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask takes in the set-id and sticky bits too, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const Bytes text = readFileBytes(path);
    EXPECT_EQ(decodeJournal(std::string(text.begin(), text.end())), record());
    EXPECT_EQ(namesIn(decks), (Names{"deck (Backup).ppt", "deck.ppt"}));
    // While the overwrite runs, its journal is held: no recovery acts on it.
    EXPECT_EQ(recover().kind, Kind::None);
    EXPECT_EQ(journal.remove(), 0);
    EXPECT_EQ(namesIn(statePath), Names{});
}

// Torn as an overwrite leaves it: the header sector zeros, the repaired
// bytes up to a block boundary, the original's after it.
Bytes tornAt(size_t boundary) {
    // Starts from the original, so the length stays 102407 whatever the boundary. With 4096, bytes
    // 0 to 511 are zero, 512 to 4095 are the repair's and the rest the original's; with 512 no
    // byte of the repair is left. The boundary must not exceed the repair's size, or the copy
    // would read past its end.
    Bytes torn(ORIGINAL);
    std::copy(REPAIRED.begin(), REPAIRED.begin() + static_cast<long>(boundary), torn.begin());
    std::fill(torn.begin(), torn.begin() + 512, 0);
    return torn;
}

// The deck's state after a crash, the journal's, and what recovery must make
// of them.
TEST_F(Recovery, RestoresOnlyATornDeckFromACheckedBackup) {
    Bytes edited = tornAt(12 * 4096);
    // Offset 30000 lies in block 7, well below the boundary at block 12. That block now matches
    // neither the original nor the repair, which marks the deck as changed by someone else.
    edited[30000] ^= 1;
    Bytes longer = REPAIRED;  // a new deck longer than the original, cut short
    longer.resize(ORIGINAL.size());
    // Made with the repair's seed, so its first 71683 bytes are the repair's own. Only what
    // follows shows that this is another file.
    const Bytes bigger = patterned(150 * 1024, 2);
    using Tamper = std::function<void(Recovery&, const std::string& journal)>;
    struct Case {
        const char* what;
        Bytes deckBytes;
        // Runs last before recovery, when the journal and the deck's bytes are already in place.
        Tamper tamper;
        bool act;
        Kind kind;
        std::optional<Bytes> deckAfter;  // nothing: as it was
        bool journalStays;
    };
    const Tamper none = [](Recovery&, const std::string&) {};
    const Case cases[] = {
        {"complete", REPAIRED, none, true, Kind::Completed, {}, false},
        {"not begun", ORIGINAL, none, true, Kind::Unchanged, {}, false},
        {"only the header invalidated", tornAt(512), none, true, Kind::Restored, ORIGINAL, false},
        {"torn mid-way", tornAt(12 * 4096), none, true, Kind::Restored, ORIGINAL, false},
        {"torn at the first block", tornAt(4096), none, true, Kind::Restored, ORIGINAL, false},
        {"all written but the header", [] { Bytes b = REPAIRED; std::fill(b.begin(), b.begin() + 512, 0); return b; }(),
         none, true, Kind::Restored, ORIGINAL, false},
        {"edited since", edited, none, true, Kind::LeftAlone, {}, false},
        {"another file in the inode", bigger, none, true, Kind::LeftAlone, {}, false},
        {"only reported", tornAt(4096), none, false, Kind::Pending, {}, true},
        {"backup gone", tornAt(4096), [](Recovery& r, const std::string&) { std::filesystem::remove(r.backup); },
         true, Kind::BackupMissing, {}, true},
        {"backup edited", tornAt(4096),
         [](Recovery& r, const std::string&) {
             Bytes b = ORIGINAL;
             // The size stays right and only the second block differs, so the backup must be
             // checked by its content. A backup that fails this is reported like one that is gone.
             b[5000] ^= 1;
             writeFileBytes(r.backup, b);
         },
         true, Kind::BackupMissing, {}, true},
        {"backup a link", tornAt(4096),
         [](Recovery& r, const std::string&) {
             const std::string elsewhere = r.scratch.file("elsewhere.ppt");
             std::filesystem::rename(r.backup, elsewhere);
             // The link leads to the right bytes, so the backup is refused for being a link and
             // not for its content.
             std::filesystem::create_symlink(elsewhere, r.backup);
         },
         true, Kind::BackupMissing, {}, true},
        {"journal fails its checksum", tornAt(4096),
         [](Recovery&, const std::string& journal) {
             Bytes text = readFileBytes(journal);
             text[text.size() - 2] ^= 1;
             // The mode is set again after the rewrite so that the checksum is the only thing
             // wrong. A wrong mode would give None and keep the journal, as the next case shows.
             writeFileBytes(journal, text);
             ::chmod(journal.c_str(), 0600);
         },
         true, Kind::Discarded, {}, false},
        {"journal writable by the group", tornAt(4096),
         [](Recovery&, const std::string& journal) { ::chmod(journal.c_str(), 0620); }, true, Kind::None, {}, true},
        {"journal with a second link", tornAt(4096),
         [](Recovery& r, const std::string& journal) {
             // A failed ASSERT leaves only this lambda; the case itself would go on.
             ASSERT_EQ(::link(journal.c_str(), r.scratch.file("second").c_str()), 0);
         },
         true, Kind::None, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The record must be taken before the deck is overwritten and the backup tampered with.
        // The write that follows has to keep the deck's inode, or the journal would no longer be
        // about this deck.
        const std::string journal = leaveJournal(record());
        writeFileBytes(deck, c.deckBytes);
        c.tamper(*this, journal);
        const JournalRecovery found = recover(c.act);
        EXPECT_EQ(found.kind, c.kind);
        // An empty deckAfter falls back to the bytes written above, which means that recovery must
        // not have touched the deck.
        EXPECT_EQ(readFileBytes(deck), c.deckAfter.value_or(c.deckBytes));
        EXPECT_EQ(std::filesystem::exists(journal), c.journalStays);
        // Nothing else is ever made beside the deck, nor left in the state folder.
        const Names expected = c.what == std::string("backup gone") ? Names{"deck.ppt"}
                                                                    : Names{"deck (Backup).ppt", "deck.ppt"};
        EXPECT_EQ(namesIn(decks), expected);
        EXPECT_EQ(namesIn(statePath).size(), c.journalStays ? 1u : 0u);
        if (c.kind == Kind::Restored) {
            EXPECT_EQ(found.backupPath, backup);
            struct stat info {};
            ASSERT_EQ(::stat(deck.c_str(), &info), 0);
            EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
            EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
        }
        // Safe to repeat: a settled journal is gone, one left alone stays so.
        const JournalRecovery again = recover(c.act);
        EXPECT_EQ(again.kind, c.journalStays ? c.kind : Kind::None);
    }
}

// Each record fails one of two conditions: the first has the right names with a wrong inode, the
// second the right inode with a name that leads nowhere. The deck is torn in both rounds, so a
// journal wrongly taken for its own would show as a changed deck.
TEST_F(Recovery, AJournalOfAnotherInodeIsNotThisDecks) {
    JournalRecord other = record();
    other.inode += 1;
    // The same inode number, but none of the names recorded leads to it: a
    // file that took the number of one gone.
    JournalRecord reused = record();
    reused.names = {decks + "/gone.ppt"};
    for (const JournalRecord& r : {other, reused}) {
        const std::string journal = leaveJournal(r);
        writeFileBytes(deck, tornAt(4096));
        EXPECT_EQ(recover().kind, Kind::None);
        EXPECT_TRUE(std::filesystem::exists(journal));
        EXPECT_EQ(readFileBytes(deck), tornAt(4096));
        // Removed by hand, since recovery leaves it, so that the next round finds only its own
        // journal.
        std::filesystem::remove(journal);
    }
}

// A file named like a killed run's leftover is still never swept while a
// pending journal names it.
TEST_F(Recovery, SweepsSpareWhatAPendingJournalNames) {
    const std::string lookalike = decks + "/" + randomHiddenName("deck.ppt", NEW_FILE_TAG);
    const std::string stray = decks + "/" + randomHiddenName("deck.ppt", NEW_FILE_TAG);
    // Taken before the rename below, because record() reads the backup at its usual path.
    JournalRecord r = record();
    r.backupPath = lookalike;
    ASSERT_EQ(::rename(backup.c_str(), lookalike.c_str()), 0);
    writeFileBytes(stray, {'s'});
    leaveJournal(r);
    const std::vector<FileIdentity> named = filesNamedByJournals(Folder(statePath));
    // The record holds three paths, the deck, a name without a file and the backup, yet only two
    // identities come back.
    ASSERT_EQ(named.size(), 2u);
    // Compares device and inode, not names, so a file is spared under whatever name the sweep
    // meets it.
    const auto spare = [&named](const struct stat& file) {
        return std::find(named.begin(), named.end(),
                         FileIdentity{static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)}) !=
               named.end();
    };
    sweepLeftovers(Folder(decks), "deck.ppt", spare);
    EXPECT_TRUE(std::filesystem::exists(lookalike));
    EXPECT_FALSE(std::filesystem::exists(stray));
}

TEST_F(Recovery, OldJournalsBesideADeckAreOnlyNamed) {
    const std::string body = "trimora rollback journal 1\ndeck " + std::string("6465636b2e707074") +
                             "\nbackup 62616974\noriginal 1 " + std::string(64, '0') + "\nrepaired 1 " +
                             std::string(64, '0') + "\n";
    // The check line is the hash of all the lines before it, so this hand-made journal is valid
    // and its backup name can be read.
    const std::string text = body + "check " + Sha256::toHex(Sha256::of(body)) + "\n";
    const std::string named = decks + "/" + randomHiddenName("deck.ppt", JOURNAL_TAG);
    const std::string garbled = decks + "/" + randomHiddenName("deck.ppt", JOURNAL_TAG);
    writeFileBytes(named, Bytes(text.begin(), text.end()));
    // Not readable as a journal, but its name fits the deck, so it is still listed, with an empty
    // backup name.
    writeFileBytes(garbled, {'x'});
    // Named for another deck, so it must not appear in the list.
    writeFileBytes(decks + "/.other.ppt.trimora-journal-aaaaaaaaaaaaaaaa", {'x'});
    std::vector<OldJournal> found = oldJournalsBeside(deck);
    std::sort(found.begin(), found.end(), [](const OldJournal& a, const OldJournal& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, std::string>> seen;
    for (const OldJournal& journal : found) {
        seen.emplace_back(journal.name, journal.backupName);
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {std::filesystem::path(named).filename().string(), "bait"},
        {std::filesystem::path(garbled).filename().string(), ""}};
    // The names have random parts, so both lists are sorted by name before they are compared.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // Whatever lies beside the deck, recovery looks only in the state folder.
    writeFileBytes(deck, tornAt(4096));
    EXPECT_EQ(recover().kind, Kind::None);
}

}  // namespace
}  // namespace trimora
