// The live page's files, built into the program (the page, its script and
// style, and the chart library), so that a lab machine serves the page with
// no network and no Node. The build generates their definition.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvik::scope {

struct PageFile {
    const char* name;  // as the page asks for it: "index.html", "uPlot.iife.min.js"
    const unsigned char* data;
    std::size_t size;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

// The file of that name, or nullptr.
const PageFile* FindPageFile(std::string_view name);

// The Content-Type for a file name, from its extension.
const char* ContentType(std::string_view name);

}  // namespace halvik::scope
