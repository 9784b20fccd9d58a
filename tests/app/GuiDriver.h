#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/string.h>

class wxDialog;
class wxWindow;
struct _XDisplay;  // Xlib's Display

namespace trimora::guitest {

// Runs the event loop until the condition holds or the time is up. Simulated
// input travels through the X server, so its effects show on a later tick.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Lets pending events (paints, layout) run for a while.
void settle(int ms = 200);

// Keyboard and mouse input through the X server, as a user would give it.
bool typeInto(wxWindow& window, const std::string& text);
void pressKey(wxWindow& target, int keyCode);
void click(wxWindow& window);

// Reads what the X server shows, as a user would see it (not what wx
// believes it drew).
class ScreenReader {
public:
    ScreenReader();
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    // The pixels of the window's rectangle, row by row.
    std::vector<uint32_t> pixelsOf(const wxWindow& window);

private:
    ::_XDisplay* display;
};

// Clicks the GTK button labelled label (mnemonic marks left out) inside a
// native window that wx does not see into, such as the Open chooser; false
// when there is none.
bool clickNativeButton(wxWindow& window, const std::string& label);

// Every line of a multi-line text control.
std::vector<std::string> linesOf(const wxString& text);

// Answers the dialog's modal boxes instead of the user, remembering what they
// said. A file dialog is answered with the path set in fileAnswer (cancelled
// when empty), or ended with fileChooserEnd when that is set, or shown when
// showFileChoosers is set; a folder dialog is cancelled.
class ModalAnswerer : public wxModalDialogHook {
public:
    struct MessageBox {
        std::string message;
        std::string title;
        long style = 0;
    };
    struct FileChooser {
        std::string wildcard;
        long style = 0;
    };

    ModalAnswerer() { Register(); }
    ~ModalAnswerer() override { Unregister(); }

    std::vector<MessageBox> boxes;
    std::vector<FileChooser> choosers;
    std::string fileAnswer;
    int fileChooserEnd = 0;
    // Lets the Open chooser show on screen instead of answering it.
    bool showFileChoosers = false;
    wxDialog* shownChooser = nullptr;  // the one shown, while it is
    int folderChoosers = 0;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override
    {
        if (dialog == shownChooser) {
            shownChooser = nullptr;
        }
    }
};

}  // namespace trimora::guitest
