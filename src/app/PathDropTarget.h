#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wx/dnd.h>

namespace trimora {

// Accepts files and folders dragged from a file manager and hands them on,
// in the order given.
class PathDropTarget : public wxFileDropTarget {
public:
    using Receiver = std::function<void(const std::vector<std::string>& paths)>;
    explicit PathDropTarget(Receiver receiver) : receiver(std::move(receiver)) {}

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& files) override;

private:
    Receiver receiver;
};

}  // namespace trimora
