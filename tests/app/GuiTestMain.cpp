// The GUI tests share one wx application for the whole run.
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int wxArgc = 1;
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "cannot open the X display (run the GUI tests through with-xvfb.sh)\n");
        return 1;
    }
    const int status = RUN_ALL_TESTS();
    wxEntryCleanup();
    return status;
}
