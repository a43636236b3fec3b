#include "tools/sim/SimFiles.h"

#include <vector>

#include "tools/files/OutputCollision.h"

namespace halvik::simtool {

std::string SimFileCollision(const SimOptions& o) {
    std::vector<files::NamedFile> inputs{{"--replay", o.replayPath}, {"--timing-from", o.timingPath}};
    for (const std::string& row : o.rowFiles) inputs.push_back({"--table", row});
    return files::OutputCollision(
        inputs, {{"--box", o.scenario.boxPath}, {"--trace", o.scenario.tracePath}, {"--svg", o.svgPath}});
}

}  // namespace halvik::simtool
