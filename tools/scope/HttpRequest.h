// The live page's requests as their bytes arrive: when a request's head has
// come whole, and what the page answers it. Anyone on the network may send
// these bytes, so nothing here trusts them: every answer is decided from the
// request line alone, within the first kHeadBytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "tools/scope/PageFiles.h"

namespace halvik::scope {

// A head longer than this is refused.
constexpr std::size_t kHeadBytes = 8192;

enum class Reply {
    kWaitForMore,   // the head has not come whole, nor is it wrong yet
    kPageFile,      // 200 with one of the page's files
    kEvents,        // the viewer's feed, /events
    kBadRequest,    // 400: not an HTTP/1 request line, a bare CR, a broken header line
    kNotAllowed,    // 405: a method other than GET
    kNotFound,      // 404
    kHeadTooLarge,  // 431: no end within kHeadBytes
};

struct Route {
    Reply reply = Reply::kWaitForMore;
    const PageFile* file = nullptr;  // kPageFile only
};

// What the bytes a connection has sent so far ask for. Lines end in CRLF or,
// as a hand-typed request or a script may send them, in a bare LF; empty
// lines before the request line are skipped. A request line that is wrong,
// or asks for what the page does not have, is answered as soon as it has
// come, without waiting for the headers; one for a file or the feed once the
// empty line that ends the head has come. Once this gives an answer, more
// bytes do not change it.
Route RouteRequest(std::string_view received);

// The status line's text for an answer other than kWaitForMore:
// "404 Not Found".
const char* StatusOf(Reply reply);

}  // namespace halvik::scope
