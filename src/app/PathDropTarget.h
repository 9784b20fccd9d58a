#pragma once

#include <functional>
#include <string>
#include <utility>

#include <wx/dnd.h>

namespace trimora {

// Accepts files dragged from a file manager and hands the first one on.
class PathDropTarget : public wxFileDropTarget {
public:
    using Receiver = std::function<void(const std::string& path)>;
    explicit PathDropTarget(Receiver receiver) : receiver(std::move(receiver)) {}

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& files) override;

private:
    Receiver receiver;
};

}  // namespace trimora
