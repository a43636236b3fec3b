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
    // --serve: the live page's address; serveHost empty when not serving.
    std::string serveHost;
    int servePort = 0;  // 0: a free port, chosen when the page starts
    bool help = false;
};

// Splits "HOST", "HOST:PORT", "[V6]", "[V6]:PORT" or a bare IPv6 address
// ("::1", taken whole). `port` is changed only when the text names one, and
// `portNamed` (when given) tells whether it did. "" on success, else what is
// wrong.
std::string ParseAddress(const std::string& text, std::string& host, int& port, bool portZeroAllowed,
                         bool* portNamed = nullptr);

// Fills `options` from the arguments. "" on success, else what is wrong.
std::string ParseOptions(int argc, const char* const* argv, Options& options);

// The text of --help.
std::string UsageText(const char* program);

}  // namespace halvik::scope
