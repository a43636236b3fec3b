#include "tools/scope/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace halvik::scope {
namespace {

bool ParsePort(const std::string& text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

bool ParseSeconds(const std::string& text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0.0) {
        return false;
    }
    seconds = value;
    return true;
}

}  // namespace

std::string ParseOptions(int argc, const char* const* argv, Options& options) {
    bool haveAddress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--host") {
            if (!value(options.host) || options.host.empty()) return "--host needs a host name or address";
        } else if (arg == "--port") {
            if (!value(v) || !ParsePort(v, options.port)) return "--port needs a port number from 1 to 65535";
        } else if (arg == "--seconds") {
            if (!value(v) || !ParseSeconds(v, options.seconds)) return "--seconds needs a positive number of seconds";
        } else if (arg == "--csv") {
            if (!value(options.csvPath) || options.csvPath.empty()) return "--csv needs a file name";
        } else if (arg == "--svg") {
            if (!value(options.svgPath) || options.svgPath.empty()) return "--svg needs a file name";
        } else if (!arg.empty() && arg[0] != '-' && !haveAddress) {
            // HOST or HOST:PORT
            haveAddress = true;
            const std::size_t colon = arg.rfind(':');
            if (colon == std::string::npos) {
                options.host = arg;
            } else {
                options.host = arg.substr(0, colon);
                if (options.host.empty() || !ParsePort(arg.substr(colon + 1), options.port)) {
                    return "address must be HOST or HOST:PORT, not \"" + arg + "\"";
                }
            }
        } else {
            return "unknown argument \"" + arg + "\"";
        }
    }
    return "";
}

std::string UsageText(const char* program) {
    std::string p = program;
    return "Usage: " + p + " [HOST[:PORT]] [options]\n"
        "\n"
        "Records the Halvik controller's signal stream and writes it as CSV and as\n"
        "an SVG plot.\n"
        "\n"
        "Connects to the controller's stream (default 127.0.0.1:3100), trying again\n"
        "every half second until the controller listens. The controller serves one\n"
        "client at a time; a second one waits until the first has gone. Each cycle\n"
        "of the 800 Hz loop brings one record of four signals:\n"
        "  aCmd         hand acceleration command, rad/s^2\n"
        "  genMomentum  generalised momentum of the balance law\n"
        "  pos          hand position, rad\n"
        "  phi          object angle on the hand, rad\n"
        "While recording, a line shows the records received, the records per second\n"
        "and the latest values (refreshed in place on a terminal, once a second\n"
        "otherwise). Recording ends after --seconds, at Ctrl-C, or when the\n"
        "controller ends the stream; then the run is written:\n"
        "  CSV  columns sample, time_s (sample / 800), aCmd_rad_s2, genMomentum,\n"
        "       pos_rad, phi_rad; one row per record received\n"
        "  SVG  the four signals against time, one panel each\n"
        "Nothing is written when no connection was made.\n"
        "\n"
        "Options:\n"
        "  --host HOST     controller's host name or address (default 127.0.0.1)\n"
        "  --port PORT     stream port (default 3100)\n"
        "  --seconds N     stop N seconds after connecting (default: run until stopped)\n"
        "  --csv FILE      CSV file to write (default halvik-scope.csv)\n"
        "  --svg FILE      SVG file to write (default halvik-scope.svg)\n"
        "  -h, --help      show this text\n"
        "\n"
        "Exit status: 0 when the run was written or nothing was received before\n"
        "Ctrl-C, 1 when a file could not be written, 2 for a wrong command line.\n";
}

}  // namespace halvik::scope
