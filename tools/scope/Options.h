// Command line of halvik-scope.
#pragma once

#include <string>

namespace halvik::scope {

struct Options {
    std::string host = "127.0.0.1";
    int port = 3100;
    double seconds = 0.0;  // recording time after connecting; 0: until Ctrl-C or the stream ends
    std::string csvPath = "halvik-scope.csv";
    std::string svgPath = "halvik-scope.svg";
    bool help = false;
};

// Fills `options` from the arguments. "" on success, else what is wrong.
std::string ParseOptions(int argc, const char* const* argv, Options& options);

// The text of --help.
std::string UsageText(const char* program);

}  // namespace halvik::scope
