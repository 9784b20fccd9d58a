/*
 * Turns results into one-line JSON records and into the totals, closing line and exit status of a
 * run. The jsonLine functions and compareJsonLine each build an object and pass it to dump().
 * RunReport::add sorts a result by stateOf() into its counters, which summary() and exitStatus()
 * read afterwards, so they reflect the results added so far. An outcome of 0 means repaired, or to
 * be repaired when checking.
 */
#include "cli/RunReport.h"

#include <nlohmann/json.hpp>

#include "cli/ShapeList.h"
#include "cli/TextEncoding.h"
#include "errors/Translation.h"

namespace trimora::cli {

FileState stateOf(const RepairResult& result) {
    switch (result.outcome()) {
        case 0: return FileState::Repaired;
        case 1: return FileState::Clean;
        // Any outcome but 0 and 1 counts as failed, so an unknown code cannot pass for success.
        default: return FileState::Failed;
    }
}

std::vector<RepairedShape> reportedShapes(const RepairResult& result) {
    // Shapes are listed for outcome 0 alone, in step with "fixed", which is 0 for the other
    // outcomes.
    return result.outcome() == 0 ? inReportOrder(result.shapes) : std::vector<RepairedShape>{};
}

namespace {

std::string dump(const nlohmann::json& object) {
    // The indent of -1 keeps the object on one line; line breaks inside strings are escaped. With
    // the default handler a message or path that is not UTF-8 would throw; replace writes U+FFFD
    // instead.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json shapeList(const std::vector<RepairedShape>& shapes) {
    // Made an array explicitly: a default json value is null, and a file without shapes would
    // print null instead of [].
    nlohmann::json list = nlohmann::json::array();
    for (const RepairedShape& shape : shapes) {
        nlohmann::json entry;
        entry["embedding"] = shape.embedding;
        // An unknown slide is given as null, so a reader need not treat an empty string specially.
        entry["slide"] = shape.slide.empty() ? nlohmann::json(nullptr) : nlohmann::json(shape.slide);
        entry["id"] = shape.shapeId;
        list.push_back(std::move(entry));
    }
    return list;
}

// A path under key, readable; one that is not UTF-8 reads with U+FFFD in
// place of the bytes it cannot show, so its exact bytes go beside it too,
// under key + "_bytes", in base64.
void putPath(nlohmann::json& object, const std::string& key, const std::string& path) {
    object[key] = path;
    if (!isUtf8(path)) {
        object[key + "_bytes"] = toBase64(path);
    }
}

}  // namespace

std::string jsonLine(const RepairResult& result) {
    nlohmann::json object;
    putPath(object, "path", result.path);
    object["outcome"] = result.outcome();
    // Objects repaired (or, when checking, to repair); a file that ends up
    // unchanged has none.
    object["fixed"] = result.outcome() == 0 ? result.fixedCount : 0;
    if (result.backupPath) {
        putPath(object, "backup", *result.backupPath);
    } else {
        // The key is present even without a backup, unlike "verified" below, which is left out
        // when the result has no value for it.
        object["backup"] = nullptr;
    }
    object["message"] = result.message;
    object["shapes"] = shapeList(reportedShapes(result));
    if (result.verified) {
        object["verified"] = *result.verified;
    }
    return dump(object);
}

std::string compareJsonLine(const std::string& original, const std::string& repaired,
                            const proof::ProofResult& proof) {
    nlohmann::json object;
    object["original"] = original;
    object["repaired"] = repaired;
    object["outcome"] = proof.exitCode();
    // The summary is used for exit code 0; for other codes the proof's own message says what
    // happened.
    object["message"] = proof.exitCode() == 0 ? proof.summary() : proof.message;
    object["shapes"] = shapeList(proof.exitCode() == 0 ? inReportOrder(proof.shapes) : std::vector<RepairedShape>{});
    return dump(object);
}

// For an input that has a message but no RepairResult. It carries the same keys as the full
// record, apart from "verified", so readers can handle both alike; outcome 2 is one that stateOf()
// counts as failed.
std::string jsonLine(const std::string& path, const std::string& message) {
    nlohmann::json object;
    putPath(object, "path", path);
    object["outcome"] = 2;
    object["fixed"] = 0;
    object["backup"] = nullptr;
    object["message"] = message;
    object["shapes"] = nlohmann::json::array();
    return dump(object);
}

// Each result raises files and one of repaired, clean and failed. Objects are added for repaired
// files alone, so a fixedCount that comes with a failure does not reach the total.
void RunReport::add(const RepairResult& result) {
    ++files;
    switch (stateOf(result)) {
        case FileState::Repaired:
            ++repaired;
            objects += result.fixedCount;
            break;
        case FileState::Clean:
            ++clean;
            break;
        case FileState::Failed:
            ++failed;
            break;
    }
}

std::string RunReport::summary() const {
    // TRANSLATORS: the parts of the line that sums up a run: "Summary: 3
    // files, 1 repaired, 2 objects fixed, 1 clean, 1 failed". English keeps
    // one form where it does not change with the count.
    const std::string filesText = printed(translatePlural("%s file", "%s files", files), {std::to_string(files)});
    // When checking, nothing has been changed, so the same counters are worded as work still to
    // do.
    const std::string repairedText =
        checking ? printed(translatePlural("%s need repair", "%s need repair", repaired), {std::to_string(repaired)})
                 : printed(translatePlural("%s repaired", "%s repaired", repaired), {std::to_string(repaired)});
    // The converted count just selects the plural form; the number shown is taken from objects
    // itself.
    const auto objectCount = static_cast<unsigned long>(objects);
    const std::string objectsText =
        checking ? printed(translatePlural("%s objects found", "%s objects found", objectCount), {std::to_string(objects)})
                 : printed(translatePlural("%s objects fixed", "%s objects fixed", objectCount), {std::to_string(objects)});
    const std::string cleanText = printed(translatePlural("%s clean", "%s clean", clean), {std::to_string(clean)});
    const std::string failedText = printed(translatePlural("%s failed", "%s failed", failed), {std::to_string(failed)});
    // TRANSLATORS: %1$s to %5$s are the parts above, in this order.
    std::string text = printed(_("Summary: %1$s, %2$s, %3$s, %4$s, %5$s"),
                               {filesText, repairedText, objectsText, cleanText, failedText});
    // Skipped files are not part of the file count that add() keeps, so they get a part of their
    // own, left out when there are none.
    if (skipped > 0) {
        text += printed(translatePlural(", %s skipped (not a PowerPoint 97-2003 file)",
                                        ", %s skipped (not PowerPoint 97-2003 files)", skipped),
                        {std::to_string(skipped)});
    }
    return text;
}

// A failure outranks the rest: checking with 2 files to repair and 1 failed gives 1, the same
// without the failure gives 3. Outside checking, repaired files are a success and give 0.
int RunReport::exitStatus() const {
    if (failed > 0) {
        return 1;
    }
    return checking && repaired > 0 ? 3 : 0;
}

}  // namespace trimora::cli
