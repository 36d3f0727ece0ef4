/*
 * Checks that the inputs of a whole-AOT product agree with each other by format string, digest and
 * address. audit_product hands the request to one Auditor, which takes the product manifest, the
 * binary images, the structural program, the function selection and, if given, the generated
 * manifest in that order. Later stages use what earlier ones stored, such as the code digest, the
 * text end and the function table, and skip the checks whose data is absent. Problems collect in a
 * shared list while the audit goes on, but an unusable product manifest ends it at once.
 */
#include "audit_whole_aot_product.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>
#include <map>
#include <set>
#include <string_view>

#include "kelvo_pack/support_digest.h"
#include "kelvo_pack/support_files.h"
#include "kelvo_pack/support_json.h"

namespace kelvo::audit_whole_aot_product {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Format strings are compared whole, so a document with another version suffix, or with none, is
// refused after one error instead of being read in part.
constexpr const char* PROGRAM_FORMAT = "kelvo_whole_aot_program_v1";
constexpr const char* SELECTION_FORMAT = "kelvo_whole_aot_function_selection_v1";
constexpr const char* GENERATED_FORMAT = "kelvo_whole_aot_cpp_v1";
constexpr std::uint64_t PAGE_SIZE = 0x1000;
// A badly broken program would otherwise bury the first, telling errors.
constexpr std::size_t ERROR_LIMIT = 100;

// Pads to eight hex digits, so 0x100000 prints as "0x00100000". A full 64-bit value needs 19
// characters with its terminator and still fits the buffer.
std::string address(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// The upper bound is what lets address_of narrow to 32 bits without losing anything. An unsigned
// number too large for int64_t turns negative in the conversion and is refused as well.
bool is_address(const json& value)
{
    return is_json_integer(value) && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

// Also false when the object is not a JSON object, so callers can pass an array element without
// testing its type first.
bool has_address(const json& object, const char* key)
{
    return object.is_object() && object.contains(key) && is_address(object.at(key));
}

// Call it only after has_address has accepted the same key: at() throws on a missing key, and the
// cast would cut a larger number silently.
std::uint32_t address_of(const json& object, const char* key)
{
    return static_cast<std::uint32_t>(object.at(key).get<std::int64_t>());
}

// Builds the program document without what the audit does not read (block
// successors, indirect sites, names), as a SAX reader: a large program then
// costs a fraction of its whole JSON tree, and the parse stays linear.
class OutlineReader : public nlohmann::json_sax<json> {
public:
    // Whole only once the parse has succeeded. stack_ points into it during the parse, so it must
    // not be moved or replaced before then.
    json result;

    // Scalars pass through put and containers through open and close. Each of these returns true,
    // so no handler's return value stops the parse; a syntax error leaves through the exception in
    // parse_error.
    bool null() override { return put(json()); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(value); }
    bool binary(binary_t&) override { return put(json()); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& value) override
    {
        // The root object's own keys arrive with a stack size of 1, so the size test keeps a
        // top-level "name" and drops those further down. Inside a skipped value the keys are
        // ignored, as the whole value is going away already.
        if (skipping_ == 0 && stack_.size() >= 2 && (value == "successors" || value == "indirect_sites" || value == "name"))
            skip_next_ = true;
        key_ = value;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        throw InputError(error.what());
    }

private:
    // Places a finished value in its parent; false never (the parse goes on).
    json* place(json&& value)
    {
        // An empty stack means this value is the document's root.
        if (stack_.empty()) {
            result = std::move(value);
            return &result;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // key_ is used up here, before the parser reports the keys of a nested object and
        // overwrites it. A repeated key replaces the earlier value.
        return &(parent[key_] = std::move(value));
    }
    bool put(json&& value)
    {
        if (skipping_ > 0)
            return true;
        // A skipped scalar ends the skip at once, and its key does not appear in the result at
        // all.
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        place(std::move(value));
        return true;
    }
    bool open(json&& empty)
    {
        // For "successors": [1, [2]] the key sets skip_next_, the outer bracket turns it into a
        // skipping_ of 1, the inner one raises that to 2, and the two closing brackets bring it
        // back to 0. The next key is then stored as usual.
        if (skipping_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skipping_;
            return true;
        }
        // The stored pointer stays valid because the parent gets no further elements until this
        // child is closed and popped; a push_back before that could move the child elsewhere.
        stack_.push_back(place(std::move(empty)));
        return true;
    }
    bool close()
    {
        // Has to mirror open: a skipped container was counted but not pushed, so popping for it
        // would drop a parent that is still being filled.
        if (skipping_ > 0)
            --skipping_;
        else
            stack_.pop_back();
        return true;
    }

    // The containers now open, from the root to the innermost; kept ones only, skipped ones are
    // merely counted in skipping_.
    std::vector<json*> stack_;
    string_t key_;
    bool skip_next_ = false;
    // Nesting depth inside a skipped container; 0 while values are being kept.
    std::size_t skipping_ = 0;
};

// Parsed from the file as it is read (the parser skips a byte-order mark).
json load_program_outline(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Raised as an exception so that Auditor::load can turn it into an error text together with
    // parse failures.
    if (!in)
        throw fs::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
    OutlineReader reader;
    if (!json::sax_parse(in, &reader))
        throw InputError(path.string() + " is not a JSON document");
    // Auditor calls value() on the result, which nlohmann::json supports on objects only.
    if (!reader.result.is_object())
        throw InputError(path.string() + " does not contain a JSON object");
    return std::move(reader.result);
}

// Size and digest of one input file. Recorded digests are lowered before a comparison and this one
// is taken as it stands, so it has to be lower-case hex for the two to match.
struct FileFacts {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// What the selection check needs to know of a program function; its entry address is the key in
// functions_.
struct Function {
    bool closed = false;
    std::vector<std::uint32_t> calls;  // direct and tail call targets
};

// Holds the state of a single audit. Nothing resets the members, so a second run on the same
// object would add its errors and functions to the first's.
class Auditor {
public:
    explicit Auditor(const ProductAuditRequest& request) : request_(request) {}

    ProductAudit run()
    {
        // Every key is present from the start, so a stage that was not reached shows up as null
        // and not as a missing key or a misleading zero.
        summary_ = json{{"format", AUDIT_FORMAT},
                        {"product", nullptr},
                        {"code_sha256", nullptr},
                        {"exheader_sha256", nullptr},
                        {"program_sha256", nullptr},
                        {"selection_sha256", nullptr},
                        {"blocks", nullptr},
                        {"functions", nullptr},
                        {"closed_functions", nullptr},
                        {"selected_functions", nullptr},
                        {"external_functions", nullptr},
                        {"generated_files_verified", nullptr}};
        if (read_manifest()) {
            // The order matters: the images give the code digest and text end that the program
            // check uses, and the program gives the function table that the selection check walks.
            check_images();
            check_program();
            check_selection();
            if (request_.generated_manifest_path)
                check_generated(*request_.generated_manifest_path);
        }
        // With 130 errors the list ends up with 101 entries: the first 100 and "30 further errors
        // omitted". Cutting cannot empty the list, so the result below stays a failure.
        if (errors_.size() > ERROR_LIMIT) {
            std::size_t more = errors_.size() - ERROR_LIMIT;
            errors_.resize(ERROR_LIMIT);
            errors_.push_back(std::to_string(more) + " further errors omitted");
        }
        return ProductAudit{errors_.empty(), summary_, errors_};
    }

private:
    void error(std::string text) { errors_.push_back(std::move(text)); }

    // Turns failures to read or parse into one error text and an empty result. The program flag
    // picks the outline reader, so successors, indirect sites and nested names are absent from
    // that document.
    std::optional<json> load(const fs::path& path, const std::string& label, bool program = false)
    {
        try {
            return program ? load_program_outline(path) : load_json_object(path);
        } catch (const std::exception& failure) {
            error(label + " is unreadable: " + failure.what());
            return std::nullopt;
        }
    }

    // Gives size and digest together or nothing. When it gives nothing the error has been recorded
    // already, so callers just return or skip.
    std::optional<FileFacts> facts(const fs::path& path, const std::string& label)
    {
        try {
            if (!fs::is_regular_file(path)) {
                error(label + " is not a regular file: " + path.string());
                return std::nullopt;
            }
            return FileFacts{fs::file_size(path), sha256_file(path)};
        } catch (const std::exception& failure) {
            error(label + " is unreadable: " + failure.what());
            return std::nullopt;
        }
    }

    // compare reads both fields without further tests, so a record has to pass here before it gets
    // that far.
    static bool is_file_record(const json& record)
    {
        return record.is_object() && record.contains("bytes") && is_json_integer(record.at("bytes")) &&
               record.contains("sha256") && record.at("sha256").is_string();
    }

    // The product manifest names the product; without it nothing can be judged.
    bool read_manifest()
    {
        std::optional<json> manifest = load(request_.product_manifest, "product manifest");
        if (!manifest)
            return false;
        // A missing format becomes null, which equals no string, so it takes the same path as a
        // wrong one.
        if (manifest->value("format", json()) != PRODUCT_MANIFEST_FORMAT) {
            error("unsupported whole-AOT product manifest");
            return false;
        }
        const json& m = *manifest;
        // The checks are joined by &&, so at() is reached only for keys already known to exist.
        // The selection digest and the required functions may be left out, but if present they
        // must have the right type, because later stages read them without asking again.
        bool well_formed = m.contains("product") && m.at("product").is_string() && has_address(m, "base") &&
                           has_address(m, "entrypoint") && m.contains("code") && is_file_record(m.at("code")) &&
                           m.contains("exheader") && is_file_record(m.at("exheader")) &&
                           (!m.contains("selection_sha256") || m.at("selection_sha256").is_string()) &&
                           (!m.contains("required_functions") || m.at("required_functions").is_array());
        if (well_formed && m.contains("required_functions")) {
            for (const json& entry : m.at("required_functions"))
                well_formed = well_formed && is_address(entry);
        }
        if (!well_formed) {
            error("whole-AOT product manifest is malformed");
            return false;
        }
        // Stored only after validation, which is why later stages can use at() on the mandatory
        // fields.
        manifest_ = m;
        base_ = address_of(m, "base");
        summary_["product"] = m.at("product");
        if (m.contains("required_functions")) {
            for (const json& entry : m.at("required_functions"))
                required_.push_back(static_cast<std::uint32_t>(entry.get<std::int64_t>()));
        }
        return true;
    }

    // Needs an expected record that is_file_record has accepted. A mismatch is recorded without
    // stopping, so the remaining checks still run against the file actually found.
    void compare(const FileFacts& found, const json& expected, const std::string& label)
    {
        if (found.bytes != expected.at("bytes").get<std::uint64_t>() ||
            found.sha256 != ascii_lower(expected.at("sha256").get<std::string>()))
            error(label + " does not match the product manifest: expected " +
                  std::to_string(expected.at("bytes").get<std::uint64_t>()) + " bytes with SHA-256 " +
                  expected.at("sha256").get<std::string>() + ", found " + std::to_string(found.bytes) +
                  " bytes with SHA-256 " + found.sha256);
    }

    void check_images()
    {
        // If code.bin cannot be read, code_ stays empty; check_program then falls back on the
        // manifest's digest and check_generated leaves out its code comparison.
        code_ = facts(request_.code_path, "code.bin");
        if (code_) {
            summary_["code_sha256"] = code_->sha256;
            compare(*code_, manifest_.at("code"), "code.bin");
        }
        exheader_ = facts(request_.exheader_path, "ExHeader");
        // Each early return from here on leaves text_end_ empty, and check_program then skips the
        // upper bound on blocks while still checking their shape.
        if (!exheader_)
            return;
        summary_["exheader_sha256"] = exheader_->sha256;
        compare(*exheader_, manifest_.at("exheader"), "ExHeader");
        // The text segment bounds every block: entry point at 0x10, pages at 0x14.
        std::string header;
        try {
            header = read_file_bytes(request_.exheader_path);
        } catch (const std::exception& failure) {
            error(std::string("ExHeader is unreadable: ") + failure.what());
            return;
        }
        // The last word read starts at offset 20 and takes four bytes, hence 24.
        if (header.size() < 24) {
            error("ExHeader is truncated");
            return;
        }
        // Reads a little-endian word from its highest byte down: the bytes 00 00 10 00 give
        // 0x00100000. The cast to uint8_t keeps a char above 0x7F from being sign-extended into
        // the upper bits.
        auto word = [&](std::size_t at) {
            std::uint32_t value = 0;
            for (int i = 3; i >= 0; --i)
                value = value << 8 | static_cast<std::uint8_t>(header[at + i]);
            return value;
        };
        std::uint32_t entrypoint = word(16);
        if (entrypoint != address_of(manifest_, "entrypoint"))
            error("ExHeader entry point " + address(entrypoint) + " differs from the product manifest's " +
                  address(address_of(manifest_, "entrypoint")));
        // Exclusive end. A base of 0x00100000 and 0x20 pages give 0x00120000. The product is
        // formed in 64 bits so that a large page count cannot wrap round to a small bound.
        text_end_ = base_ + static_cast<std::uint64_t>(word(20)) * PAGE_SIZE;
    }

    void check_program()
    {
        std::optional<FileFacts> program_file = facts(request_.program, "structural AOT program");
        if (!program_file)
            return;
        // Kept before the content is parsed, so the generated sources can be compared with this
        // file even when its content turns out to be unusable.
        program_sha256_ = program_file->sha256;
        summary_["program_sha256"] = program_file->sha256;
        std::optional<json> program = load(request_.program, "structural AOT program", true);
        if (!program)
            return;
        if (program->value("format", json()) != PROGRAM_FORMAT) {
            error("unsupported structural AOT program");
            return;
        }
        const json& p = *program;
        std::string code_sha256 = p.contains("code_sha256") && p.at("code_sha256").is_string()
                                      ? ascii_lower(p.at("code_sha256").get<std::string>())
                                      : "";
        // Prefers the digest of the code.bin actually read. A mismatch does not end the stage,
        // since the block and function lists can still be checked for themselves.
        std::string expected = code_ ? code_->sha256 : ascii_lower(manifest_.at("code").at("sha256").get<std::string>());
        if (code_sha256 != expected)
            error("structural AOT program was built from another code.bin");
        if (!has_address(p, "base") || address_of(p, "base") != base_)
            error("structural AOT program base differs from the product's " + address(base_));

        std::map<std::uint64_t, std::uint32_t> block_pcs;  // id -> pc
        // A null to refer to when a list is absent: it is not an array, so absence and a wrong
        // type end in the same error, and a present list is used without a copy.
        static const json NONE;
        const json& blocks = p.contains("blocks") ? p.at("blocks") : NONE;
        if (!blocks.is_array()) {
            error("structural AOT program has no block list");
            return;
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const json& block = blocks[i];
            if (!block.is_object() || !block.contains("id") || !is_json_integer(block.at("id")) ||
                !has_address(block, "pc") || !has_address(block, "end_pc")) {
                error("program block " + std::to_string(i) + " is malformed");
                continue;
            }
            std::uint64_t id = block.at("id").get<std::uint64_t>();
            std::uint32_t pc = address_of(block, "pc");
            std::uint32_t end = address_of(block, "end_pc");
            // emplace keeps the first pc for a repeated id, and functions naming that id are
            // resolved to it. The interval of the repeated block is still checked below.
            if (!block_pcs.emplace(id, pc).second)
                error("program block id " + std::to_string(id) + " is used twice");
            // end_pc is exclusive and A32 instructions take four bytes, so 0x00100000 to
            // 0x0010000C is a valid block of three. end <= pc is tested first so that the unsigned
            // subtraction cannot wrap.
            if (pc < base_ || end <= pc || (end - pc) % 4 != 0)
                error("invalid block interval at " + address(pc));
            else if (text_end_ && end > *text_end_)
                error("block at " + address(pc) + " runs past the text segment");
        }

        const json& functions = p.contains("functions") ? p.at("functions") : NONE;
        if (!functions.is_array()) {
            error("structural AOT program has no function list");
            return;
        }
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const json& record = functions[i];
            if (!has_address(record, "entry") || !record.contains("blocks") || !record.at("blocks").is_array() ||
                !record.contains("closed_static_cfg") || !record.at("closed_static_cfg").is_boolean()) {
                error("program function " + std::to_string(i) + " is malformed");
                continue;
            }
            std::uint32_t entry = address_of(record, "entry");
            Function function{record.at("closed_static_cfg").get<bool>(), {}};
            bool starts_at_block = false;
            for (const json& id : record.at("blocks")) {
                // An id that is not an integer is treated like an unknown one, and both are
                // reported as a missing block.
                auto block = is_json_integer(id) ? block_pcs.find(id.get<std::uint64_t>()) : block_pcs.end();
                if (block == block_pcs.end()) {
                    error("function " + address(entry) + " references a missing block");
                    continue;
                }
                // The entry may belong to any block of the list, not just the first.
                starts_at_block = starts_at_block || block->second == entry;
            }
            if (!starts_at_block)
                error("function " + address(entry) + " does not start at one of its blocks");
            for (const char* list : {"direct_calls", "tail_calls"}) {
                const json calls = record.value(list, json::array());
                bool well_formed = calls.is_array();
                // The range is chosen once, before the loop, so clearing well_formed inside does
                // not cut it short: usable targets after a bad item are still collected, and the
                // list gets one error however many items are bad.
                for (const json& call : well_formed ? calls : json::array()) {
                    if (has_address(call, "target"))
                        function.calls.push_back(address_of(call, "target"));
                    else
                        well_formed = false;
                }
                if (!well_formed)
                    error("function " + address(entry) + " has a malformed " + list + " list");
            }
            // On a repeated entry the first record stays and the later one's calls are dropped.
            if (!functions_.emplace(entry, std::move(function)).second)
                error("function " + address(entry) + " is listed twice");
        }
        for (std::uint32_t entry : required_) {
            if (!functions_.contains(entry))
                error("required function " + address(entry) + " is missing from the program");
        }
        std::size_t closed = 0;
        for (const auto& [entry, function] : functions_)
            closed += function.closed ? 1 : 0;
        summary_["blocks"] = block_pcs.size();
        summary_["functions"] = functions_.size();
        summary_["closed_functions"] = closed;
        // Set only when both lists were walked to the end; single malformed items do not prevent
        // it. Without it check_selection would report each selected function as missing from a
        // program that was never read.
        program_read_ = true;
    }

    // Collects the entry addresses of one selection list. An absent list counts as empty without
    // an error, while one of another type is an error; malformed items are reported by index and
    // left out.
    std::set<std::uint32_t> entries_of(const json& selection, const char* list)
    {
        std::set<std::uint32_t> entries;
        const json items = selection.value(list, json::array());
        if (!items.is_array()) {
            error(std::string("whole-AOT selection list ") + list + " is malformed");
            return entries;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!has_address(items[i], "entry")) {
                error(std::string("whole-AOT selection ") + list + " item " + std::to_string(i) + " is malformed");
                continue;
            }
            if (!entries.insert(address_of(items[i], "entry")).second)
                error("whole-AOT selection lists " + address(address_of(items[i], "entry")) + " twice");
        }
        return entries;
    }

    void check_selection()
    {
        std::optional<FileFacts> file = facts(request_.selection_path, "whole-AOT selection");
        if (!file)
            return;
        summary_["selection_sha256"] = file->sha256;
        // The digest in the product manifest is optional; without it the selection is judged by
        // its content alone.
        if (manifest_.contains("selection_sha256") &&
            file->sha256 != ascii_lower(manifest_.at("selection_sha256").get<std::string>()))
            error("whole-AOT selection differs from the product manifest");
        std::optional<json> selection = load(request_.selection_path, "whole-AOT selection");
        if (!selection)
            return;
        if (selection->value("format", json()) != SELECTION_FORMAT) {
            error("unsupported whole-AOT function selection");
            return;
        }
        std::set<std::uint32_t> selected = entries_of(*selection, "functions");
        std::set<std::uint32_t> external = entries_of(*selection, "external_functions");
        summary_["selected_functions"] = selected.size();
        summary_["external_functions"] = external.size();
        // Being listed as external is not enough for a required function. This needs no program,
        // so it comes before the program_read_ test.
        for (std::uint32_t entry : required_) {
            if (!selected.contains(entry))
                error("required function " + address(entry) + " is not selected");
        }
        if (!program_read_)
            return;
        // Every selected function must be compilable on its own: present,
        // closed, and calling only functions that are compiled or external.
        for (std::uint32_t entry : selected) {
            auto function = functions_.find(entry);
            if (function == functions_.end()) {
                error("selected function " + address(entry) + " is not in the program");
                continue;
            }
            if (!function->second.closed)
                error("selected function " + address(entry) + " has no closed structural CFG");
            // Limits the errors to one per caller and target: a function calling the same outside
            // address three times is reported once. The insert stands last in the condition, so
            // targets within the selection do not enter the set.
            std::set<std::uint32_t> reported;
            for (std::uint32_t target : function->second.calls) {
                if (!selected.contains(target) && !external.contains(target) && reported.insert(target).second)
                    error("call from " + address(entry) + " to " + address(target) + " leaves the selection");
            }
        }
    }

    void check_generated(const fs::path& manifest_path)
    {
        std::optional<json> generated = load(manifest_path, "generated whole-AOT manifest");
        if (!generated)
            return;
        if (generated->value("format", json()) != GENERATED_FORMAT) {
            error("unsupported generated whole-AOT format");
            return;
        }
        const json& g = *generated;
        // A missing or non-string digest comes back empty, which differs from a real one and so is
        // reported as a mismatch.
        auto digest_of = [&](const char* key) {
            return g.contains(key) && g.at(key).is_string() ? ascii_lower(g.at(key).get<std::string>())
                                                            : std::string();
        };
        if (program_sha256_ && digest_of("program_sha256") != *program_sha256_)
            error("generated whole-AOT sources were made from another program");
        if (code_ && digest_of("code_sha256") != code_->sha256)
            error("generated whole-AOT sources were made from another code.bin");
        if (!g.contains("files") || !g.at("files").is_object()) {
            error("generated whole-AOT file map is malformed");
            return;
        }
        // Without the request to verify, generated_files_verified stays null, which sets it apart
        // from a count of 0 after a verification.
        if (!request_.verify_generated_files)
            return;
        // Names in the file map are relative to the folder of the generated manifest, not to the
        // working directory.
        const fs::path directory = manifest_path.parent_path();
        std::size_t verified = 0;
        for (const auto& [name, digest] : g.at("files").items()) {
            std::string relative;
            try {
                relative = normalize_relative_path(name);
            } catch (const InputError& failure) {
                error(std::string("generated whole-AOT file name is invalid: ") + failure.what());
                continue;
            }
            const fs::path path = directory / relative;
            std::error_code ignored;
            // is_regular_file follows links, so a link to a regular file would pass it;
            // symlink_status looks at the entry itself and has it reported as missing. The
            // error_code overloads do not throw, and a failed query ends up here too.
            if (fs::is_symlink(fs::symlink_status(path, ignored)) || !fs::is_regular_file(path, ignored)) {
                error("generated whole-AOT file is missing: " + relative);
                continue;
            }
            std::optional<FileFacts> file = facts(path, "generated whole-AOT file " + relative);
            if (!file)
                continue;
            if (!digest.is_string() || file->sha256 != ascii_lower(digest.get<std::string>())) {
                error("generated whole-AOT file changed: " + relative);
                continue;
            }
            // Counts just the files whose digest matched, so a total below the size of the map
            // goes with at least one error.
            ++verified;
        }
        summary_["generated_files_verified"] = verified;
    }

    // A reference, so the request has to outlive the Auditor.
    const ProductAuditRequest& request_;
    json summary_;
    std::vector<std::string> errors_;
    json manifest_;
    // From the product manifest; meaningful once read_manifest has returned true.
    std::uint32_t base_ = 0;
    std::vector<std::uint32_t> required_;
    std::optional<FileFacts> code_;
    std::optional<FileFacts> exheader_;
    // Exclusive end of the text segment, empty when the ExHeader could not be used.
    std::optional<std::uint64_t> text_end_;
    std::optional<std::string> program_sha256_;
    // Filled by check_program and keyed by entry address. The ordered map makes lookups by address
    // direct and its order independent of the order in the document.
    std::map<std::uint32_t, Function> functions_;
    bool program_read_ = false;
};

}  // namespace

ProductAudit audit_product(const ProductAuditRequest& request)
{
    // A fresh Auditor for each call keeps audits apart, and it is gone before the request
    // reference could dangle.
    return Auditor(request).run();
}

}  // namespace kelvo::audit_whole_aot_product
