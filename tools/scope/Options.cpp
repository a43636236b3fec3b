/*
 * Turns halvik-scope's arguments into an Options value and returns an error text, empty on
 * success. ParseOptions walks argv once, taking each option's value from the next argument. It
 * checks ports and seconds with ParsePort and ParseSeconds. ParseAddress splits the positional
 * controller address and, when --serve's value is not a bare port, the page address. The output
 * paths are checked only after every argument has been read. UsageText gives the fixed help text
 * with the program's name.
 */
#include "tools/scope/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/files/OutputCollision.h"

namespace halvik::scope {
namespace {

// strtol would accept leading blanks, '+' or '-', so the first character must be a digit; `*end`
// rejects trailing text such as "80x"; errno catches overflow. The range is 1 to 65535, or 0 to
// 65535 when `zeroAllowed`. `port` is written only on success.
bool ParsePort(const std::string& text, int& port, bool zeroAllowed = false) {
    char* end = nullptr;
    // strtol sets errno only on error, so it is cleared first to tell a real range error from a
    // stale one.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
        value < (zeroAllowed ? 0 : 1) || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// strtod also takes "inf" and "nan", so isfinite refuses them; `value <= 0.0` refuses zero and
// negatives, so "0" is an error here. Trailing text or overflow also fails, and `seconds` is left
// unchanged.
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

std::string ParseAddress(const std::string& text, std::string& host, int& port, bool portZeroAllowed,
                         bool* portNamed) {
    // Built once so that every rejected form returns the same message quoting the whole text.
    const std::string wrong = "address must be HOST, HOST:PORT or [IPv6]:PORT, not \"" + text + "\"";
    std::string name;
    std::string portText;
    bool hasPort = false;
    // Bracket form: "[::1]:8080" gives host "::1" and port text "8080"; "[::1]" has no port;
    // "[::1]x" is refused; "[::1]:" leaves an empty port text, which ParsePort refuses.
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return wrong;
        name = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return wrong;
            portText = text.substr(close + 2);
            hasPort = true;
        }
    } else if (text.find(':') != text.rfind(':')) {
        name = text;  // two colons or more: an IPv6 address without a port
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        name = text.substr(0, colon);
        portText = text.substr(colon + 1);
        hasPort = true;
    } else {
        name = text;
    }
    // Starting from the caller's port keeps it when none is named. Host and port are written only
    // after every check passes, so a failure changes neither.
    int number = port;
    if (name.empty() || (hasPort && !ParsePort(portText, number, portZeroAllowed))) return wrong;
    host = name;
    port = number;
    if (portNamed != nullptr) *portNamed = hasPort;
    return "";
}

// Options keeps its defaults for anything not named; repeated options overwrite earlier values.
// The first argument not starting with '-' is the controller address. A second one, or any unknown
// option, ends parsing with an error.
std::string ParseOptions(int argc, const char* const* argv, Options& options) {
    bool haveAddress = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument as the option's value by advancing `i`, so the loop does not
        // read it again; false when the option is last.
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
        } else if (arg == "--serve") {
            // PORT alone serves on the loopback only.
            options.serveHost = "127.0.0.1";
            bool named = false;
            if (!value(v) || (!ParsePort(v, options.servePort, true) &&
                              (!ParseAddress(v, options.serveHost, options.servePort, true, &named).empty() || !named))) {
                return "--serve needs [ADDRESS:]PORT";
            }
        } else if (!arg.empty() && arg[0] != '-' && !haveAddress) {
            haveAddress = true;
            if (std::string e = ParseAddress(arg, options.host, options.port, false); !e.empty()) return e;
        } else {
            return "unknown argument \"" + arg + "\"";
        }
    }
    // With --help the output paths are not checked, so help is shown whatever paths were given.
    if (options.help) return "";
    // The two output paths go with their option names to files::OutputCollision, and its text is
    // the result.
    return files::OutputCollision({}, {{"--csv", options.csvPath}, {"--svg", options.svgPath}});
}

// Only the program name varies; the rest is fixed text.
std::string UsageText(const char* program) {
    std::string p = program;
    return "Usage: " + p + " [HOST[:PORT] | [IPv6]:PORT] [options]\n"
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
        "controller ends the stream.\n"
        "  CSV  written as the records come, flushed once a second; columns\n"
        "       sample, time_s (sample / 800), aCmd_rad_s2, genMomentum, pos_rad,\n"
        "       phi_rad; one row per record received\n"
        "  SVG  written at the end: the four signals against time, one panel each\n"
        "Nothing is written when no connection was made. A host name that cannot\n"
        "be resolved ends the program at once.\n"
        "\n"
        "Options:\n"
        "  --host HOST     controller's host name or address (default 127.0.0.1;\n"
        "                  an IPv6 address as it is, or in brackets with a port)\n"
        "  --port PORT     stream port (default 3100)\n"
        "  --seconds N     stop N seconds after connecting (default: run until stopped)\n"
        "  --csv FILE      CSV file to write (default halvik-scope.csv)\n"
        "  --svg FILE      SVG file to write (default halvik-scope.svg)\n"
        "  --serve [ADDRESS:]PORT\n"
        "                  serve a live page at http://ADDRESS:PORT/ (the loopback\n"
        "                  address unless one is given; PORT 0 takes a free port):\n"
        "                  a strip chart of the four signals, their latest values,\n"
        "                  the link's state, records per second and gaps; windows\n"
        "                  of 2, 10 or 30 s, pause, CSV of the window, image.\n"
        "                  Several browsers may watch. The page stays up after the\n"
        "                  stream ends, until Ctrl-C\n"
        "  -h, --help      show this text\n"
        "\n"
        "Exit status: 0 when the run was written or nothing was received before\n"
        "Ctrl-C, 1 when a file could not be written, 2 for a wrong command line, a\n"
        "host that cannot be resolved or a page address that cannot be served.\n";
}

}  // namespace halvik::scope
