// halvik-scope's live page under arbitrary bytes on a connection: the head
// reader and the router (RouteRequest), as the server's accept thread calls
// them each time more bytes have come.
//
// The input is what one connection sends. Checked besides crashes and
// undefined behaviour:
//   - the answer is decided at the end of a line or at the head's bound,
//     never in between: every prefix before the first decided one waits, and
//     every longer prefix gives the same answer (reply and file);
//   - a head that has come whole (a request line and, after it, an empty
//     line, whether the lines end in CRLF or LF) and a head of kHeadBytes
//     are always decided: no client waits for the head's time-out with its
//     request complete;
//   - a page file is one of the page's files, and the request line is a GET
//     whose target names it (or "/" for index.html); the feed is a GET of
//     /events; every decided answer has a status line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/scope/HttpRequest.h"
#include "tools/scope/PageFiles.h"

namespace {

using halvik::scope::kHeadBytes;
using halvik::scope::Reply;
using halvik::scope::Route;
using halvik::scope::RouteRequest;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "scope request: %s\n", what);
    std::abort();
}

bool Same(const Route& a, const Route& b) { return a.reply == b.reply && a.file == b.file; }

std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The request line (the first line that is not empty) and whether an empty
// line follows it, read the plain way: split at every LF.
struct Head {
    bool requestLine = false;
    std::string_view line;
    bool whole = false;
};

Head ReadPlainly(std::string_view bytes) {
    Head head;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lf = bytes.find('\n', at);
        if (lf == std::string_view::npos) return head;
        const std::string_view line = StripCr(bytes.substr(at, lf - at));
        at = lf + 1;
        if (!head.requestLine) {
            if (!line.empty()) head.requestLine = true, head.line = line;
        } else if (line.empty()) {
            head.whole = true;
            return head;
        }
    }
}

// The target of "METHOD TARGET VERSION", its path without the query, and
// without "http://authority" in the absolute form.
std::string_view PathOf(std::string_view line) {
    const std::size_t space = line.find(' ');
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    if (!target.empty() && target[0] != '/') {
        const std::size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) Fail("a page's answer to a target that is not a path");
        const std::size_t path = target.find_first_of("/?", scheme + 3);
        target = path == std::string_view::npos || target[path] == '?' ? std::string_view("/") : target.substr(path);
    }
    return target.substr(0, target.find('?'));
}

void CheckAnswer(const Route& route, const Head& head) {
    if (route.reply == Reply::kWaitForMore) return;
    if (std::strlen(halvik::scope::StatusOf(route.reply)) < 4) Fail("an answer without a status");
    if (route.reply != Reply::kPageFile && route.file != nullptr) Fail("a file with an answer that sends none");
    if (route.reply != Reply::kPageFile && route.reply != Reply::kEvents) return;
    if (!head.whole) Fail("a file or the feed before the head was whole");
    if (head.line.substr(0, 4) != "GET ") Fail("a file or the feed for a method other than GET");
    const std::string_view path = PathOf(head.line);
    if (route.reply == Reply::kEvents) {
        if (path != "/events") Fail("the feed for another path");
        return;
    }
    const halvik::scope::PageFile* file = route.file;
    bool known = false;
    for (std::size_t i = 0; i < halvik::scope::kPageFileCount; ++i) known = known || file == &halvik::scope::kPageFiles[i];
    if (!known) Fail("a file that is not one of the page's");
    const bool named = path.size() == std::strlen(file->name) + 1 && path.substr(1) == file->name;
    const bool index = path == "/" && std::strcmp(file->name, "index.html") == 0;
    if (!named && !index) Fail("a file the target does not name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const Route final = RouteRequest(all);
    const std::string_view head = all.substr(0, kHeadBytes);
    const Head plain = ReadPlainly(head);
    CheckAnswer(final, plain);
    if ((plain.whole || all.size() >= kHeadBytes) && final.reply == Reply::kWaitForMore) {
        Fail("a whole head, or one at its bound, left waiting");
    }

    // The prefixes the server may see: one after each line end, and at the
    // head's bound. The first hundred are tried in turn: decided ones agree
    // with the whole. The first decided one of all is found by halving, and
    // the byte before it waits: the answer came with that line's end.
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\n') ends.push_back(at + 1);
    }
    if (ends.empty() || ends.back() != head.size()) ends.push_back(head.size());
    bool decided = false;
    for (std::size_t i = 0; i < ends.size() && i < 100; ++i) {
        const Route route = RouteRequest(all.substr(0, ends[i]));
        if (route.reply == Reply::kWaitForMore) {
            if (decided) Fail("an answer taken back by more bytes");
            continue;
        }
        if (!Same(route, final)) Fail("an answer that more bytes change");
        decided = true;
    }
    std::size_t low = 0;
    std::size_t high = ends.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (RouteRequest(all.substr(0, ends[mid])).reply == Reply::kWaitForMore) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < ends.size()) {
        const std::size_t first = ends[low];
        if (!Same(RouteRequest(all.substr(0, first)), final)) Fail("an answer that more bytes change");
        if (RouteRequest(all.substr(0, first - 1)).reply != Reply::kWaitForMore) Fail("an answer decided within a line");
    } else if (final.reply != Reply::kWaitForMore) {
        Fail("an answer for the whole input but none for its head");
    }
    return 0;
}
