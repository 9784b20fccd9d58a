// Prints, for each deck named, what its embedded storages inflate to at
// every level (as the repair's budget counts them) against the file's size:
// the margin the default budget leaves (see the README).
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "ppt/PowerPointPresentation.h"
#include "ppt/Progress.h"
#include "repair/EmbeddedPPT.h"
#include "repair/InflationBudget.h"

namespace {

class Quiet : public trimora::Progress {
public:
    void objectFixed() override {}
};

}  // namespace

int main(int argc, char** argv) {
    std::printf("%12s %14s %8s  %s\n", "file bytes", "inflated bytes", "ratio", "deck");
    for (int i = 1; i < argc; ++i) {
        struct stat info {};
        if (::stat(argv[i], &info) != 0 || info.st_size <= 0) {
            continue;
        }
        try {
            trimora::PowerPointPresentation presentation(argv[i], std::string());
            if (!presentation.isPowerPoint() || presentation.isEncrypted()) {
                continue;
            }
            Quiet quiet;
            std::vector<trimora::RepairedShape> shapes;
            trimora::EmbeddedWork work(quiet, shapes);
            trimora::InflationBudget budget;
            work.budget = &budget;
            trimora::findEmbeddedObjects(presentation, work);
            std::printf("%12lld %14llu %8.2f  %s\n", static_cast<long long>(info.st_size),
                        static_cast<unsigned long long>(budget.used()),
                        static_cast<double>(budget.used()) / static_cast<double>(info.st_size), argv[i]);
        } catch (const std::exception& e) {
            std::printf("%12lld %14s %8s  %s (%s)\n", static_cast<long long>(info.st_size), "-", "-", argv[i], e.what());
        }
    }
    return 0;
}
