#include "cli/ShapeList.h"

#include <algorithm>
#include <charconv>
#include <tuple>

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
    if (slide.empty()) {
        return "outside the slides";
    }
    return (placeRank(slide).first == 0 ? "on slide " : "on ") + slide;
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
    std::string text = "shape " + std::to_string(shape.shapeId) + " " + placeText(shape.slide);
    for (size_t i = 0; i < shape.embedding.size(); ++i) {
        text += (i == 0 ? " in embedded presentation " : " > ") + std::to_string(shape.embedding[i]);
    }
    return text;
}

}  // namespace trimora::cli
