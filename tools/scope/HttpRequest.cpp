#include "tools/scope/HttpRequest.h"

#include <string_view>

namespace halvik::scope {
namespace {

constexpr std::size_t kNoLine = std::string_view::npos;

// A token's characters: a method's, a header name's.
bool TokenChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool Token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!TokenChar(c)) return false;
    }
    return true;
}

// A request target's characters: printable ASCII, no space. A browser
// sends anything else percent-encoded.
bool Visible(std::string_view s) {
    for (char c : s) {
        if (c <= ' ' || c >= 0x7f) return false;
    }
    return true;
}

// A page file's name: letters, digits, '.', '_' and '-' only.
bool PlainName(std::string_view name) {
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The line starting at `from`, without its CRLF or LF; `next` is where the
// following line starts. kNoLine while the line's LF has not come.
std::size_t LineEnd(std::string_view text, std::size_t from, std::string_view& line) {
    const std::size_t lf = text.find('\n', from);
    if (lf == kNoLine) return kNoLine;
    line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return lf + 1;
}

// The answer to a GET of `target`.
Route RouteTarget(std::string_view target) {
    if (target.empty() || target[0] != '/') {
        // The absolute form a proxy is sent, "http://host:port/path?query",
        // names the same path; anything else ("*", "host:port", "?") is no
        // path at all.
        std::size_t scheme = kNoLine;
        if (StartsWithNoCase(target, "http://")) scheme = 7;
        if (StartsWithNoCase(target, "https://")) scheme = 8;
        if (scheme == kNoLine) return {Reply::kBadRequest};
        const std::size_t path = target.find_first_of("/?", scheme);
        if (path == kNoLine) return RouteTarget("/");
        if (target[path] == '?') return RouteTarget("/");
        target.remove_prefix(path);
    }
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/events") return {Reply::kEvents};
    const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    const PageFile* file = PlainName(name) ? FindPageFile(name) : nullptr;
    if (file == nullptr) return {Reply::kNotFound};
    return {Reply::kPageFile, file};
}

// "GET /path?query HTTP/1.1": single spaces, a token for the method and
// HTTP/1.x.
Route RouteRequestLine(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == kNoLine) return {Reply::kBadRequest};
    const std::size_t second = line.find(' ', space + 1);
    if (second == kNoLine) return {Reply::kBadRequest};
    const std::string_view method = line.substr(0, space);
    const std::string_view target = line.substr(space + 1, second - space - 1);
    const std::string_view version = line.substr(second + 1);
    const bool http1 = version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' &&
                       version[7] <= '9';
    if (!Token(method) || target.empty() || !Visible(target) || !http1) return {Reply::kBadRequest};
    if (method != "GET") return {Reply::kNotAllowed};
    return RouteTarget(target);
}

// "Name: value", with no CR left in it: a lone CR is refused rather than
// read as a line end that other software would not see.
bool HeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon != kNoLine && Token(line.substr(0, colon)) && line.find('\r') == kNoLine;
}

}  // namespace

Route RouteRequest(std::string_view received) {
    if (received.size() > kHeadBytes) received = received.substr(0, kHeadBytes);
    const Route waiting = {received.size() >= kHeadBytes ? Reply::kHeadTooLarge : Reply::kWaitForMore};
    std::size_t at = 0;
    std::string_view line;
    std::size_t next = 0;
    do {
        at = next;
        next = LineEnd(received, at, line);
        if (next == kNoLine) return waiting;
    } while (line.empty());
    const Route route = RouteRequestLine(line);
    if (route.reply != Reply::kPageFile && route.reply != Reply::kEvents) return route;
    for (;;) {
        at = next;
        next = LineEnd(received, at, line);
        if (next == kNoLine) return waiting;
        if (line.empty()) return route;
        if (!HeaderLine(line)) return {Reply::kBadRequest};
    }
}

const char* StatusOf(Reply reply) {
    switch (reply) {
    case Reply::kPageFile:
    case Reply::kEvents:
        return "200 OK";
    case Reply::kBadRequest:
        return "400 Bad Request";
    case Reply::kNotAllowed:
        return "405 Method Not Allowed";
    case Reply::kNotFound:
        return "404 Not Found";
    case Reply::kHeadTooLarge:
        return "431 Request Header Fields Too Large";
    case Reply::kWaitForMore:
        break;
    }
    return "500 Internal Server Error";
}

const PageFile* FindPageFile(std::string_view name) {
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        if (name == kPageFiles[i].name) return &kPageFiles[i];
    }
    return nullptr;
}

const char* ContentType(std::string_view name) {
    struct Type {
        std::string_view extension;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
    };
    for (const Type& t : kTypes) {
        if (name.size() >= t.extension.size() && name.substr(name.size() - t.extension.size()) == t.extension) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace halvik::scope
