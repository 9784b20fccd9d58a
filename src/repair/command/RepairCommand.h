#pragma once

#include <optional>
#include <string>

namespace trimora {

// What a front end shows while the Repair command runs. The dialog binds it
// to widgets, the command line to standard output and error, tests to a recorder.
class RepairView {
public:
    virtual ~RepairView() = default;
    // A new line at the end of the status box.
    virtual void appendStatus(const std::string& line) = 0;
    // Message boxes (the status line, if any, has been appended already).
    virtual void showErrorBox(const std::string& message) = 0;
    virtual void showInformationBox(const std::string& message) = 0;
    virtual void focusPathBox() = 0;
    virtual void setBusy(bool busy) = 0;
};

// What one run of the command came to, for front ends that report more than
// the view shows (exit codes, JSON).
struct RepairResult {
    enum class Kind {
        EmptyPath,          // nothing named
        NotAccessible,      // missing, a directory or a device
        Failed,             // the driver's outcome 2
        NothingToFix,       // outcome 1
        NoBackupName,       // fixed, but all ten backup names taken
        BackupFailed,       // the backup copy failed
        ReplaceFailed,      // the backup exists, replacing the user's file failed
        Repaired,           // backup made and file replaced
    };
    Kind kind = Kind::EmptyPath;
    int fixedCount = 0;
    std::string path;                      // the trimmed path
    std::optional<std::string> backupPath; // set once a backup file exists
    std::string message;                   // the final message shown
};

}  // namespace trimora
