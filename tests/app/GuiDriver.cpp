/*
 * Drives a wx window with simulated input and reads back what came of it. The input helpers put
 * the pointer over the target, send the event, then turn the event loop through waitUntil so that
 * the effect can arrive. Pixels are read over a separate X connection, and buttons inside native
 * windows are reached through GTK functions looked up at run time. Modal dialogs pass through a
 * hook that records message boxes and file choosers and decides whether a dialog is answered
 * unseen or shown.
 */
#include "GuiDriver.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>

#include <stdexcept>

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

namespace trimora::guitest {

// Only the sleeps count towards the limit, so slow event handlers or conditions make the real wait
// longer. The condition is tested after each yield: a limit of 25 gives tests at 0, 10 and 20, and
// a limit of 0 still gives one.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        wxTheApp->Yield(true);
        if (condition()) {
            return true;
        }
        wxMilliSleep(10);
    }
    return false;
}

void settle(int ms)
{
    // A condition that never holds makes the loop run for the full time.
    waitUntil([] { return false; }, ms);
}

namespace {

// Without a window manager the keyboard follows the pointer: park it over
// the window before typing.
void pointAt(wxWindow& window)
{
    wxUIActionSimulator simulator;
    const wxRect rect = window.GetScreenRect();
    // Simulated moves take screen coordinates: a 200 by 40 window at (100, 50) puts the pointer at
    // (200, 70).
    simulator.MouseMove(rect.GetPosition() + wxSize(rect.width / 2, rect.height / 2));
    settle(50);
}

}  // namespace

// For a text control, success means its whole value equals the text, so leftover content that
// typing doesn't replace ends in false. Other windows have no value to compare and report true
// after settling.
bool typeInto(wxWindow& window, const std::string& text)
{
    pointAt(window);
    window.SetFocus();
    // Focus can arrive on a later pass of the loop; keys sent before then could go to another
    // window.
    waitUntil([&] { return wxWindow::FindFocus() == &window; }, 1000);
    wxUIActionSimulator simulator;
    simulator.Text(text.c_str());
    auto* box = dynamic_cast<wxTextCtrl*>(&window);
    if (box == nullptr) {
        settle();
        return true;
    }
    return waitUntil([&] { return box->GetValue().utf8_string() == text; });
}

void pressKey(wxWindow& target, int keyCode)
{
    pointAt(target);
    wxUIActionSimulator simulator;
    simulator.Char(keyCode);
    settle();
}

void click(wxWindow& window)
{
    pointAt(window);
    wxUIActionSimulator simulator;
    simulator.MouseClick();
    settle();
}

// Opens a connection of its own to the default display. When this throws, the destructor does not
// run, so XCloseDisplay is not handed a null display.
ScreenReader::ScreenReader() : display(XOpenDisplay(nullptr))
{
    if (display == nullptr) {
        throw std::runtime_error("cannot open the X display");
    }
}

ScreenReader::~ScreenReader()
{
    XCloseDisplay(display);
}

// Captures from the root window, so anything covering the window is in the result. The rectangle
// must lie wholly on the screen, or the X request fails. Pixel (x, y) is at index y * width + x:
// in a window 100 wide, (5, 2) is at 205.
std::vector<uint32_t> ScreenReader::pixelsOf(const wxWindow& window)
{
    const wxRect rect = window.GetScreenRect();
    XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, rect.width, rect.height,
                              AllPlanes, ZPixmap);
    if (image == nullptr) {
        throw std::runtime_error("cannot read the screen");
    }
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<size_t>(rect.width) * rect.height);
    for (int y = 0; y < rect.height; ++y) {
        for (int x = 0; x < rect.width; ++x) {
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)));
        }
    }
    // Frees the pixel data along with the image, so it must follow the copy.
    XDestroyImage(image);
    return pixels;
}

namespace {

// The few GTK calls needed to reach into a native window, looked up in the
// GTK that wx has loaded (its development headers are not needed).
struct Gtk {
    using TypeGetter = GType (*)();
    TypeGetter buttonType = reinterpret_cast<TypeGetter>(dlsym(RTLD_DEFAULT, "gtk_button_get_type"));
    TypeGetter containerType = reinterpret_cast<TypeGetter>(dlsym(RTLD_DEFAULT, "gtk_container_get_type"));
    const char* (*buttonLabel)(void*) =
        reinterpret_cast<const char* (*)(void*)>(dlsym(RTLD_DEFAULT, "gtk_button_get_label"));
    void (*buttonClicked)(void*) = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "gtk_button_clicked"));
    GList* (*children)(void*) = reinterpret_cast<GList* (*)(void*)>(dlsym(RTLD_DEFAULT, "gtk_container_get_children"));

    // A failed lookup leaves a null pointer, so this must hold before findButton or buttonClicked
    // is used.
    bool loaded() const
    {
        return buttonType != nullptr && containerType != nullptr && buttonLabel != nullptr &&
               buttonClicked != nullptr && children != nullptr;
    }
    static bool is(void* widget, GType type)
    {
        return g_type_check_instance_is_a(static_cast<GTypeInstance*>(widget), type) != 0;
    }

    // Searches depth first and returns the first match, or null. A button whose label differs is
    // still searched as a container, since it can hold other widgets.
    void* findButton(void* widget, const std::string& label) const
    {
        if (is(widget, buttonType())) {
            const char* text = buttonLabel(widget);
            std::string plain = text != nullptr ? text : "";
            // Turns "_Open" into "Open". Every underscore goes, so a label passed in with one
            // can't match.
            std::erase(plain, '_');
            if (plain == label) {
                return widget;
            }
        }
        if (!is(widget, containerType())) {
            return nullptr;
        }
        GList* list = children(widget);
        void* found = nullptr;
        for (GList* child = list; child != nullptr && found == nullptr; child = child->next) {
            found = findButton(child->data, label);
        }
        // Frees only the list's nodes; the widgets still belong to their container.
        g_list_free(list);
        return found;
    }
};

}  // namespace

bool clickNativeButton(wxWindow& window, const std::string& label)
{
    const Gtk gtk;
    if (!gtk.loaded()) {
        return false;
    }
    void* button = gtk.findButton(window.GetHandle(), label);
    if (button == nullptr) {
        return false;
    }
    // Activates the button directly, so neither pointer nor focus matters, and does not settle
    // afterwards.
    gtk.buttonClicked(button);
    return true;
}

std::vector<std::string> linesOf(const wxString& text)
{
    std::vector<std::string> lines;
    if (text.empty()) {
        return lines;
    }
    // Keeps blank lines, including one after a final newline: "a\n\nb\n" gives "a", "", "b" and
    // "".
    wxStringTokenizer tokens(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (tokens.HasMoreTokens()) {
        lines.push_back(tokens.GetNextToken().utf8_string());
    }
    return lines;
}

// Returning wxID_NONE lets the dialog show as usual; any other value becomes its result without it
// appearing.
int ModalAnswerer::Enter(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        boxes.push_back({box->GetMessage().utf8_string(), box->GetTitle().utf8_string(),
                         box->GetMessageDialogStyle()});
        return wxID_OK;
    }
    if (auto* chooser = dynamic_cast<wxFileDialog*>(dialog)) {
        choosers.push_back({chooser->GetWildcard().utf8_string(), chooser->GetWindowStyle()});
        // A set fileChooserEnd wins over showFileChoosers, which wins over fileAnswer. The chooser
        // has been recorded by now in each case.
        if (fileChooserEnd != 0) {
            return fileChooserEnd;
        }
        if (showFileChoosers) {
            shownChooser = chooser;
            return wxID_NONE;
        }
        if (fileAnswer.empty()) {
            return wxID_CANCEL;
        }
        // GTK selects the file only once its folder has loaded. wx's own
        // yield is busy (this runs inside a click), so turn GLib's loop here.
        const wxString answer = wxString::FromUTF8(fileAnswer);
        chooser->SetPath(answer);
        const auto selected = [chooser] {
            if (!chooser->HasFlag(wxFD_MULTIPLE)) {
                return chooser->GetPath();
            }
            // With multiple selection, anything but exactly one path yields an empty string, which
            // differs from the answer and keeps the wait going.
            wxArrayString paths;
            chooser->GetPaths(paths);
            return paths.size() == 1 ? paths[0] : wxString();
        };
        // The limit, about five seconds of sleeping, keeps a path that never becomes selected from
        // hanging the run.
        for (int waited = 0; waited < 5000 && selected() != answer; waited += 10) {
            // FALSE means don't block: this drains the events that are ready, then falls through
            // to the sleep.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            wxMilliSleep(10);
        }
        return wxID_OK;
    }
    // GTK's folder chooser reports its folder only when it is accepted on
    // screen, so it is only ever cancelled here.
    if (dynamic_cast<wxDirDialog*>(dialog) != nullptr) {
        ++folderChoosers;
        return wxID_CANCEL;
    }
    return wxID_NONE;
}

}  // namespace trimora::guitest
