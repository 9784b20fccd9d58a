#include "cli/CompareReport.h"

#include "cli/RunReport.h"
#include "cli/ShapeList.h"

namespace trimora::cli {

int reportComparison(const std::string& original, const std::string& repaired, const proof::ProofResult& proof,
                     bool json, const std::string& program, std::ostream& out, std::ostream& err) {
    const int status = proof.exitCode();
    if (json) {
        out << compareJsonLine(original, repaired, proof) << '\n';
    }
    if (status == 2) {
        err << program << ": " << proof.message << '\n';
    } else if (!json && status == 1) {
        out << original << " and " << repaired << " differ: " << proof.message << '\n';
    } else if (!json) {
        for (const RepairedShape& shape : inReportOrder(proof.shapes)) {
            out << "  " << describeShape(shape) << '\n';
        }
        out << proof.summary() << '\n';
    }
    return status;
}

}  // namespace trimora::cli
