#include <unistd.h>

#include <cerrno>
#include <string>

#include "command/BackupName.h"
#include "command/RepairCommand.h"
#include "errors/ErrorWords.h"
#include "errors/Translation.h"
#include "files/PathText.h"
#include "files/UnlockedReplace.h"

// Replacing a deck on a file system whose locks do not reach every client:
// shares mounted through FUSE, and file systems we do not know.
namespace trimora {

namespace {

const char* const NOT_MODIFIED = N_(" Your file has not been modified.");
const char* const NO_LOCKS =
    N_("This share offers no locks: your file is checked to be unchanged right before it is replaced.");
const char* const NO_BACKUP_NAME =
    N_("Could not generate a suitable backup file name. Your file has not been modified.");
const char* const CHANGED = N_(
    "The file was changed by another program while it was being repaired. It has not been replaced; "
    "repair it again.");

std::string notInPlaceText(const FileSystemRow& row) {
    // TRANSLATORS: where the file is, in "Your file is on %s, which sends files...".
    const char* mount = row.kind == FileSystemKind::Davfs ? _("a WebDAV share mounted with davfs2")
                        : row.kind == FileSystemKind::Rclone ? _("an rclone mount")
                                                             : _("a share");
    // TRANSLATORS: --output is the option; keep it.
    return printed(_("Your file is on %s, which sends files to the server only after this program has ended, so the "
                     "server could lose your file or its backup: it is not repaired in place. Save the repaired file "
                     "to a folder on this computer (--output) and copy it back, or open the share through the file "
                     "manager and repair it there."),
                   {mount}) +
           _(NOT_MODIFIED);
}

// TRANSLATORS: %s says why, a sentence without its full stop.
std::string failedText(const char* what, int error) {
    return printed(what, {errorInWords(error)}) + _(NOT_MODIFIED);
}

}  // namespace

void RepairCommand::replaceOnShare(const TempFile& temp, std::optional<LockedDeck>& deck,
                                   const FileSystem& fileSystem, const FixReport& report, RepairResult& result) {
    const FileSystemRow& row = fileSystem.row();
    if (row.way == ReplaceWay::NotInPlace) {
        fail(result, RepairResult::Kind::CannotReplace, notInPlaceText(row));
        return;
    }
    ShareDeck shareDeck = shareDeckOf(*deck);
    if (!isUnchangedOnShare(shareDeck)) {
        fail(result, RepairResult::Kind::Failed, _(CHANGED));
        return;
    }
    view.appendStatus(_(NO_LOCKS));
    reachStep(tools.onStep, "replacement-locked");
    const std::string backup = makeBackupName(result.path);
    if (backup.empty()) {
        fail(result, RepairResult::Kind::NoBackupName, _(NO_BACKUP_NAME));
        return;
    }
    view.appendStatus(_("Backing up your file as:"));
    view.appendStatus(fileNamePart(backup));
    const CopyResult backedUp = tools.backUpOnShare(*deck, backup, tools.onStep);
    if (!backedUp.ok()) {
        fail(result, RepairResult::Kind::BackupFailed, failedText(_("Backup failed. %s."), backedUp.error));
        return;
    }
    result.backupPath = backup;
    shareDeck.backupPath = backup;
    reachStep(tools.onStep, "backed-up");
    // The deck is let go right before the rename: its lock protected it on
    // this machine alone, and SMB servers refuse to rename over an open file.
    const CopyResult replaced =
        tools.replaceOnShare(temp.getPath(), shareDeck, [&deck] { deck.reset(); }, tools.onStep);
    if (replaced.error == ESTALE && !replaced.targetChanged) {
        fail(result, RepairResult::Kind::ReplaceFailed, _(CHANGED));
        return;
    }
    if (!replaced.targetChanged && (replaced.error == EACCES || replaced.error == EPERM)) {
        // The server will not let us put a file in the deck's place (a deck
        // of another user in a folder where only owners may do so): the
        // backup just made is the deck's twin and goes, as if nothing began.
        if (::unlink(backup.c_str()) == 0) {
            result.backupPath.reset();
            fail(result, RepairResult::Kind::CannotReplace,
                 printed(_("Your file cannot be replaced on this share. %s."), {errorInWords(replaced.error)}) +
                     _(NOT_MODIFIED));
            return;
        }
    }
    if (!replaced.ok()) {
        // Nothing was renamed over the deck: it is as it was.
        fail(result, RepairResult::Kind::ReplaceFailed, failedText(_("Replacing your file failed. %s."), replaced.error));
        return;
    }
    inform(result, RepairResult::Kind::Repaired, report.message);
}

}  // namespace trimora
