#include "cli/ShapeList.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "errors/Translation.h"

namespace trimora::cli {

namespace {

// Slides come first, by number; the other drawings after them in a fixed order.
std::pair<int, long long> placeRank(const std::string& slide) {
    long long number = 0;
    const auto [end, error] = std::from_chars(slide.data(), slide.data() + slide.size(), number);
    if (!slide.empty() && error == std::errc() && end == slide.data() + slide.size()) {
        return {0, number};
    }
    static constexpr const char* OTHERS[] = {"master", "notes", "handout"};
    const auto* const found = std::find(std::begin(OTHERS), std::end(OTHERS), slide);
    return {1 + static_cast<int>(found - std::begin(OTHERS)), 0};
}

std::string placeText(const std::string& slide) {
    // TRANSLATORS: where a repaired shape is: on a slide, on the master,
    // the notes or the handout, or on none of them.
    if (slide.empty()) {
        return _("outside the slides");
    }
    switch (placeRank(slide).first) {
        case 0: return printed(_("on slide %s"), {slide});
        case 1: return _("on master");
        case 2: return _("on notes");
        case 3: return _("on handout");
        default: return printed(_("on %s"), {slide});
    }
}

}  // namespace

std::vector<RepairedShape> inReportOrder(std::vector<RepairedShape> shapes) {
    std::stable_sort(shapes.begin(), shapes.end(), [](const RepairedShape& a, const RepairedShape& b) {
        return std::forward_as_tuple(a.embedding, placeRank(a.slide), a.slide, a.shapeId) <
               std::forward_as_tuple(b.embedding, placeRank(b.slide), b.slide, b.shapeId);
    });
    return shapes;
}

std::string describeShape(const RepairedShape& shape) {
    std::string path;
    for (size_t i = 0; i < shape.embedding.size(); ++i) {
        path += (i == 0 ? "" : " > ") + std::to_string(shape.embedding[i]);
    }
    // TRANSLATORS: %1$s is a shape's number, %2$s its place ("on slide 2").
    std::string text = printed(_("shape %1$s %2$s"), {std::to_string(shape.shapeId), placeText(shape.slide)});
    if (!path.empty()) {
        // TRANSLATORS: %s is a path of numbers of nested presentations, "1 > 2".
        text += printed(_(" in embedded presentation %s"), {path});
    }
    return text;
}

}  // namespace trimora::cli
