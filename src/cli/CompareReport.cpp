/*
 * Prints a finished proof and returns its exit code unchanged, so the printed text and the status
 * cannot disagree.
 */
#include "cli/CompareReport.h"

#include "cli/RunReport.h"
#include "cli/ShapeList.h"
#include "errors/Translation.h"

namespace trimora::cli {

int reportComparison(const std::string& original, const std::string& repaired, const proof::ProofResult& proof,
                     bool json, const std::string& program, std::ostream& out, std::ostream& err) {
    const int status = proof.exitCode();
    if (json) {
        out << compareJsonLine(original, repaired, proof) << '\n';
    }
    // Trouble goes to err even with json, so status 2 gives both the JSON line and this message,
    // while 0 and 1 add nothing to the JSON.
    if (status == 2) {
        err << program << ": " << proof.message << '\n';
    } else if (!json && status == 1) {
        // TRANSLATORS: %1$s and %2$s are the two files, %3$s the first difference.
        out << printed(_("%1$s and %2$s differ: %3$s"), {original, repaired, proof.message})
            << '\n';
    } else if (!json) {
        for (const RepairedShape& shape : inReportOrder(proof.shapes)) {
            out << "  " << describeShape(shape) << '\n';
        }
        out << proof.summary() << '\n';
    }
    return status;
}

}  // namespace trimora::cli
