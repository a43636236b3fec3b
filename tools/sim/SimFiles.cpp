#include "tools/sim/SimFiles.h"

#include <vector>

#include "tools/files/OutputCollision.h"
#include "tools/sim/TraceMat.h"

namespace halvik::simtool {

std::string SimFileCollision(const SimOptions& o) {
    std::vector<files::NamedFile> inputs{{"--replay", o.replayPath}};
    for (const std::string& row : o.rowFiles) inputs.push_back({"--table", row});
    const std::string why = files::OutputCollision(inputs, {{"--box", o.scenario.boxPath},
                                                            {"--trace", o.scenario.tracePath},
                                                            {"--svg", o.svgPath},
                                                            {"--chart", o.chartPath}});
    // A MAT trace is renamed into place: a name that is something else than
    // a file is refused rather than replaced.
    if (why.empty() && IsMatName(o.scenario.tracePath)) return files::OutputRefusal({"--trace", o.scenario.tracePath});
    return why;
}

}  // namespace halvik::simtool
