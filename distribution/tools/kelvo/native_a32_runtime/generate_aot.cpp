/*
 * Merges a shipped function list, a list of supplemental entries and one entry point into a single
 * inventory sorted by address, then writes it as CSV and returns the same rows. Both input files
 * pass through CsvReader, which splits lines and reports a bad field as an InputError with path
 * and line number. Each read function rejects an address repeated within its own file. Duplicates
 * across the sources are settled later by the order of insertion into a map keyed by address, and
 * that map's order also supplies the missing ends.
 */
#include "generate_aot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include "kelvo_pack/support_files.h"

namespace kelvo::generate_aot {
namespace {

namespace fs = std::filesystem;

// Checked on input and written by inventory_text, so a generated inventory starts with the header
// that read_function_inventory expects.
constexpr std::string_view INVENTORY_HEADER = "entry,end,name,source";
constexpr std::string_view SUPPLEMENTAL_HEADER = "entry,name,origin";

std::string hex_address(std::uint32_t value)
{
    // "0x", eight digits and the terminating null make 11 characters.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Splits on bare commas with no quoting or escaping, so a quote mark is an ordinary character and
// a field cannot contain a comma.
class CsvReader {
public:
    CsvReader(const fs::path& path, std::string_view header) : path_(path), text_(kelvo::read_file_bytes(path))
    {
        std::vector<std::string> first;
        if (!next(first) || join(first) != header) {
            line_ = std::max<std::size_t>(line_, 1);
            fail("the header must be '" + std::string(header) + "'");
        }
    }

    // The fields of the next non-empty line; false at the end of the file.
    bool next(std::vector<std::string>& fields)
    {
        while (at_ < text_.size()) {
            std::size_t end = text_.find('\n', at_);
            if (end == std::string::npos)
                end = text_.size();
            std::string_view line = std::string_view(text_).substr(at_, end - at_);
            // For a last line without a newline this moves one past the end of the text, which
            // ends the loop on the next call.
            at_ = end + 1;
            // Blank lines are counted before they are skipped, so reported numbers match the file.
            ++line_;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                continue;
            fields.clear();
            // Empty fields are kept: "0x100,,f,symbol" gives four fields with the second empty,
            // and a trailing comma gives a last empty field.
            std::size_t start = 0;
            for (;;) {
                std::size_t comma = line.find(',', start);
                fields.emplace_back(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start));
                if (comma == std::string_view::npos)
                    break;
                start = comma + 1;
            }
            return true;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& problem) const
    {
        throw InputError(path_.string() + ":" + std::to_string(line_) + ": " + problem);
    }

    std::uint32_t address(const std::string& text, const char* column) const
    {
        // At most eight digits after the prefix keeps the value within 32 bits, and checking every
        // digit first means std::stoul meets no sign, space or overflow.
        bool digits = text.size() > 2 && text.size() <= 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                      std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
        if (!digits)
            fail(std::string(column) + " " + quoted_value(text) + " is not a 0x-prefixed hexadecimal address");
        return static_cast<std::uint32_t>(std::stoul(text.substr(2), nullptr, 16));
    }

    // A32 instructions are four bytes long and aligned, so 0x102 is refused. Ends go through
    // address() alone and are not checked for alignment.
    std::uint32_t entry(const std::string& text) const
    {
        std::uint32_t value = address(text, "entry");
        if (value % 4 != 0)
            fail("entry " + hex_address(value) + " is not an A32 instruction address");
        return value;
    }

    // An empty name passes, because all_of holds for an empty range; each caller decides what a
    // missing name means.
    void check_name(const std::string& name) const
    {
        bool plain = std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
        });
        if (!plain)
            fail("name " + quoted_value(name) + " holds characters other than letters, digits, '_', '.' and '$'");
    }

private:
    static std::string join(const std::vector<std::string>& fields)
    {
        std::string text;
        for (const std::string& field : fields)
            text += (text.empty() ? "" : ",") + field;
        return text;
    }

    fs::path path_;
    std::string text_;
    std::size_t at_ = 0;
    std::size_t line_ = 0;
};

struct SupplementalEntry {
    std::uint32_t entry = 0;
    std::string name;
};

// The origin column is validated but not kept.
std::vector<SupplementalEntry> read_supplemental_entries(const fs::path& path)
{
    static const std::set<std::string> ORIGINS = {"indirect_call", "indirect_branch", "manual"};
    CsvReader reader(path, SUPPLEMENTAL_HEADER);
    std::vector<SupplementalEntry> entries;
    std::set<std::uint32_t> seen;
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        // Must come before the fields are indexed below.
        if (fields.size() != 3)
            reader.fail("expected 3 fields, found " + std::to_string(fields.size()));
        SupplementalEntry entry{reader.entry(fields[0]), fields[1]};
        reader.check_name(entry.name);
        if (!ORIGINS.contains(fields[2]))
            reader.fail("origin " + quoted_value(fields[2]) + " is not indirect_call, indirect_branch or manual");
        if (!seen.insert(entry.entry).second)
            reader.fail("entry " + hex_address(entry.entry) + " is listed twice");
        // An unnamed entry at 0x00100000 becomes "sub_00100000".
        if (entry.name.empty())
            entry.name = "sub_" + hex_address(entry.entry).substr(2);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string inventory_text(const std::vector<InventoryRow>& rows)
{
    std::string text(INVENTORY_HEADER);
    text += '\n';
    for (const InventoryRow& row : rows)
        text += hex_address(row.entry) + "," + (row.end ? hex_address(*row.end) : "") + "," + row.name + "," +
                row.source + "\n";
    return text;
}

}  // namespace

std::vector<InventoryRow> read_function_inventory(const fs::path& path)
{
    static const std::set<std::string> SOURCES = {"symbol", "runtime", "entrypoint"};
    CsvReader reader(path, INVENTORY_HEADER);
    std::vector<InventoryRow> rows;
    std::set<std::uint32_t> seen;
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        if (fields.size() != 4)
            reader.fail("expected 4 fields, found " + std::to_string(fields.size()));
        InventoryRow row;
        row.entry = reader.entry(fields[0]);
        if (!fields[1].empty()) {
            row.end = reader.address(fields[1], "end");
            // The end is exclusive, so an end equal to the entry would describe an empty function.
            if (*row.end <= row.entry)
                reader.fail("end " + hex_address(*row.end) + " does not lie after entry " + hex_address(row.entry));
        }
        row.name = fields[2];
        if (row.name.empty())
            reader.fail("function " + hex_address(row.entry) + " has no name");
        reader.check_name(row.name);
        row.source = fields[3];
        if (!SOURCES.contains(row.source))
            reader.fail("source " + quoted_value(row.source) + " is not symbol, runtime or entrypoint");
        if (!seen.insert(row.entry).second)
            reader.fail("entry " + hex_address(row.entry) + " is listed twice");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<InventoryRow> add_local_entry_intervals(const fs::path& inventory, const fs::path& supplemental_entries,
                                                    std::uint32_t entrypoint, const fs::path& output)
{
    // This value does not come from a CSV file, so CsvReader::entry has not checked its alignment.
    if (entrypoint % 4 != 0)
        throw InputError("ExHeader entry point " + hex_address(entrypoint) + " is not an A32 instruction address");

    // The shipped rows win over what was discovered later; the entry point is
    // only added when nothing else names it.
    std::map<std::uint32_t, InventoryRow> rows;
    // emplace leaves an existing key untouched, so the order of these three steps sets the
    // precedence.
    for (InventoryRow& row : read_function_inventory(inventory))
        rows.emplace(row.entry, std::move(row));
    for (SupplementalEntry& entry : read_supplemental_entries(supplemental_entries))
        rows.emplace(entry.entry, InventoryRow{entry.entry, std::nullopt, std::move(entry.name), "runtime"});
    rows.emplace(entrypoint, InventoryRow{entrypoint, std::nullopt, "entrypoint", "entrypoint"});

    // An entry of unknown extent owns the bytes up to the next known entry:
    // its local interval.
    std::vector<InventoryRow> ordered;
    ordered.reserve(rows.size());
    for (auto& [entry, row] : rows)
        ordered.push_back(std::move(row));
    // With entries 0x100 (no end), 0x180 (end 0x1c0) and 0x200 (no end), the first gets end 0x180,
    // the second keeps 0x1c0 despite the gap, and the last stays without an end.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        if (!ordered[i].end)
            ordered[i].end = ordered[i + 1].entry;
    }

    write_file_atomically(output, inventory_text(ordered));
    return ordered;
}

}  // namespace kelvo::generate_aot
