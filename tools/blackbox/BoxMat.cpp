/*
 * Writes a box to a MAT file as one variable per column, followed by a "header" struct.
 * WriteBoxMat gathers a batch of columns in each pass over the cycles, sized to about kPassBytes
 * of 8-byte values. Typed turns a batch's raw 64-bit values into a vector of the column's class.
 * FieldValues reads each header field from its offset, either as a number vector or as text. The
 * calls run Create, then WriteColumn per column, then WriteStruct, then Commit, which is skipped
 * when the box reports changed cycles.
 */
#include "tools/blackbox/BoxMat.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tools/blackbox/BoxColumns.h"
#include "tools/mat/MatFile.h"

namespace halvik::boxtool {

namespace {

// The columns gathered in one pass over the box: a long box (600 s, 1.5 GB)
// is read a few times rather than held whole.
constexpr std::size_t kPassBytes = 64u << 20;

// A column's values as held (numbers, or the bits of doubles) in its class.
mat::Values Typed(const std::vector<std::uint64_t>& held, ColumnKind kind) {
    // The empty vector passed in only selects the element type, and so the class that the variable
    // gets.
    const auto as = [&](auto values) {
        using T = typename decltype(values)::value_type;
        values.reserve(held.size());
        for (std::uint64_t v : held) {
            // Doubles are rebuilt from their bits. Integers are narrowed by static_cast, which
            // keeps a signed value: -1 stored as 0xFFFFFFFFFFFFFFFF becomes int32 -1.
            if constexpr (std::is_same_v<T, double>)
                values.push_back(std::bit_cast<double>(v));
            else
                values.push_back(static_cast<T>(v));
        }
        return mat::Values(std::move(values));
    };
    switch (kind) {
        case ColumnKind::kUnsigned: return as(std::vector<std::uint64_t>{});
        case ColumnKind::kSigned: return as(std::vector<std::int64_t>{});
        case ColumnKind::kInt32: return as(std::vector<std::int32_t>{});
        case ColumnKind::kDouble: break;
    }
    // kDouble, and any kind not listed above, is written as double.
    return as(std::vector<double>{});
}

template <typename T>
T Element(const unsigned char* at) {
    T v;
    // Copying through memcpy reads header bytes at any offset, aligned or not.
    std::memcpy(&v, at, sizeof v);
    return v;
}

// A header field as the box holds it; texts up to their NUL, with control
// characters escaped as the summary shows them.
mat::Values FieldValues(const blackbox::Header& h, const blackbox::HeaderField& f) {
    const auto* at = reinterpret_cast<const unsigned char*>(&h) + f.offset;
    if (f.kind == blackbox::HeaderFieldKind::kText) {
        // The text stops at the first NUL, or takes the field's full size when there is none.
        const std::size_t length = std::find(at, at + f.bytes, '\0') - at;
        return blackbox::Printable(std::string_view(reinterpret_cast<const char*>(at), length));
    }
    // For example, a 16-byte field of 4-byte elements gives 4 values.
    const std::size_t count = f.bytes / f.elementBytes;
    const auto each = [&](auto values, auto read) {
        for (std::size_t i = 0; i < count; ++i) values.push_back(read(at + i * f.elementBytes));
        return mat::Values(std::move(values));
    };
    // Only 8-byte elements are taken as wide; 4-byte floats are widened to double.
    const bool wide = f.elementBytes == 8;
    switch (f.kind) {
        case blackbox::HeaderFieldKind::kFloat:
            return each(std::vector<double>{}, [&](const unsigned char* p) {
                return wide ? Element<double>(p) : static_cast<double>(Element<float>(p));
            });
        case blackbox::HeaderFieldKind::kSigned:
            // Signed elements of 1, 2 or 4 bytes are all stored as int32, and unsigned ones as
            // uint32 below.
            if (wide) return each(std::vector<std::int64_t>{}, Element<std::int64_t>);
            return each(std::vector<std::int32_t>{}, [&](const unsigned char* p) -> std::int32_t {
                return f.elementBytes == 4 ? Element<std::int32_t>(p)
                       : f.elementBytes == 2 ? Element<std::int16_t>(p)
                                             : Element<std::int8_t>(p);
            });
        case blackbox::HeaderFieldKind::kUnsigned:
            if (wide) return each(std::vector<std::uint64_t>{}, Element<std::uint64_t>);
            return each(std::vector<std::uint32_t>{}, [&](const unsigned char* p) -> std::uint32_t {
                return f.elementBytes == 4 ? Element<std::uint32_t>(p)
                       : f.elementBytes == 2 ? Element<std::uint16_t>(p)
                                             : Element<std::uint8_t>(p);
            });
        case blackbox::HeaderFieldKind::kText: break;
    }
    // Reached only for the text kind, which has already returned above, so the result is an empty
    // text.
    return std::string();
}

}  // namespace

std::string WriteBoxMat(const std::string& path, const blackbox::Box& box) {
    mat::MatFile file;
    // Every step returns an empty string on success; the first non-empty one is handed back as the
    // reason for failing.
    if (std::string why = file.Create(path); !why.empty()) return why;
    const std::vector<BoxColumn>& columns = BoxColumns();
    // With 1,000,000 cycles a column takes 8,000,000 bytes, so 67108864 / 8000000 gives 8 columns
    // per pass. An empty box counts as one cycle, and a pass always takes at least one column,
    // however long it is.
    const std::size_t perPass =
        std::max<std::size_t>(1, kPassBytes / (std::max<std::size_t>(1, box.cycles.size()) * sizeof(double)));
    for (std::size_t from = 0; from < columns.size(); from += perPass) {
        const std::size_t to = std::min(columns.size(), from + perPass);
        std::vector<std::vector<std::uint64_t>> held(to - from);
        for (auto& column : held) column.reserve(box.cycles.size());
        for (const blackbox::Cycle& c : box.cycles)
            for (std::size_t i = from; i < to; ++i) held[i - from].push_back(columns[i].value(box.header, c, columns[i].field));
        for (std::size_t i = from; i < to; ++i) {
            const mat::Variable column{columns[i].name, Typed(held[i - from], columns[i].kind)};
            // The raw values are freed as soon as the typed copy exists, before that copy is
            // written.
            held[i - from] = {};
            if (std::string why = file.WriteColumn(column); !why.empty()) return why;
        }
    }
    std::vector<mat::Variable> fields;
    for (const blackbox::HeaderField& f : blackbox::kHeaderFields) fields.push_back({f.name, FieldValues(box.header, f)});
    // The end state is stored as int32 1 or 0, beside the header's own fields.
    fields.push_back({"ended", std::vector<std::int32_t>{box.ended ? 1 : 0}});
    fields.push_back({"endText", blackbox::EndText(box)});
    if (std::string why = file.WriteStruct("header", fields); !why.empty()) return why;
    // Cycles that no longer read as they did are not put in place as the run's.
    if (!box.Changed().empty()) return "";
    return file.Commit();
}

}  // namespace halvik::boxtool
