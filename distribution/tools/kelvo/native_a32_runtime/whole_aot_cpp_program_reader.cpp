// Kelvo whole-AOT C++ generator: reading the structural program.
#include "whole_aot_cpp_program_reader.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kelvo_pack/support_json_scanner.h"
#include "whole_aot_cpp.h"

namespace kelvo {

// Does not return, so callers can use an optional straight after checking it, as `set` does with
// `*integer`.
[[noreturn]] void malformed(const std::string& what) {
    throw WholeAotCppError("the structural program is malformed: " + what);
}


namespace {

using json = nlohmann::json;

// Builds the document from scanner events without a JSON tree. Each container that opens pushes
// its meaning on `stack_` and each that closes pops it, and scalars are interpreted by the
// innermost entry and the last key. Handlers return true or throw, so a scan is not stopped by a
// false result.
class ProgramReader : public nlohmann::json_sax<nlohmann::json> {
public:
    ProgramDocument document;

    // `blocks`: how many blocks to make room for at once.
    explicit ProgramReader(std::size_t blocks) : expected_blocks_(blocks) {}

    bool null() override { return scalar(std::nullopt, nullptr); }
    bool boolean(bool) override { return scalar(std::nullopt, nullptr); }
    bool number_integer(number_integer_t value) override { return scalar(value, nullptr); }
    bool number_unsigned(number_unsigned_t value) override {
        // Values above the signed 64-bit maximum count as non-integers: 9223372036854775808 as
        // `base` is refused instead of wrapping to a negative number.
        if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return scalar(std::nullopt, nullptr);
        return scalar(static_cast<std::int64_t>(value), nullptr);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, nullptr); }
    bool string(string_t& value) override { return scalar(std::nullopt, &value); }
    bool binary(binary_t&) override { return scalar(std::nullopt, nullptr); }
    bool key(string_t& value) override {
        // Nested objects overwrite the key, which does no harm: an object's next value is preceded
        // by its own key, and list elements are handled without looking at it.
        key_ = value;
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        throw WholeAotCppError(std::string("the structural program is not valid JSON: ") + error.what());
    }

private:
    enum class Where { Root, Blocks, Block, Successors, Successor, Functions, Function, FunctionBlocks, Skipped };

    // The block being read is the last one, since blocks do not nest. Valid only once the block's
    // object has been opened.
    ProgramBlock& block() { return document.blocks->back(); }
    ProgramFunction& function() { return document.functions->back(); }

    bool open(bool object) {
        const Where parent = stack_.empty() ? Where::Skipped : stack_.back();
        Where where = Where::Skipped;
        if (stack_.empty()) {
            document.is_object = object;
            where = object ? Where::Root : Where::Skipped;
        } else if (object && ((parent == Where::Root && (key_ == "blocks" || key_ == "functions")) ||
                              ((parent == Where::Block && key_ == "successors") ||
                               (parent == Where::Function && key_ == "blocks")))) {
            // Only known keys are checked for shape. An object under an unknown key falls through
            // to Skipped.
            malformed(key_ + " is not a list");
        } else if (parent == Where::Root && !object && key_ == "blocks") {
            // Set even when the list turns out empty, so `[]` stays distinct from an absent key.
            document.blocks.emplace();
            // Only a hint, as the vector still grows beyond it. The caller passes the byte count
            // divided by 48, so 4,800,000 bytes reserve 100,000 blocks.
            document.blocks->reserve(expected_blocks_);
            where = Where::Blocks;
        } else if (parent == Where::Root && !object && key_ == "functions") {
            document.functions.emplace();
            where = Where::Functions;
        } else if (parent == Where::Blocks) {
            if (!object) malformed("a block is not an object");
            document.blocks->emplace_back();
            where = Where::Block;
        } else if (parent == Where::Block && !object && key_ == "successors") {
            ProgramBlock& b = block();
            // A repeated `successors` key replaces the earlier list. The current block's cases are
            // at the tail, so with `first_case` 10 and 13 entries stored, cutting back to 10 drops
            // just its three.
            if (b.present & ProgramBlock::SUCCESSORS) document.jump_table_cases.resize(b.first_case);
            b.present |= ProgramBlock::SUCCESSORS;
            b.first_case = static_cast<std::uint32_t>(document.jump_table_cases.size());
            b.cases = 0;
            where = Where::Successors;
        } else if (parent == Where::Successors) {
            if (!object) malformed("a block successor is not an object");
            // Cleared for each successor, or one without a kind or site would inherit the previous
            // one's.
            kind_.reset();
            site_.reset();
            where = Where::Successor;
        } else if (parent == Where::Functions) {
            if (!object) malformed("a function is not an object");
            document.functions->emplace_back();
            where = Where::Function;
        } else if (parent == Where::Function && !object && key_ == "blocks") {
            function().blocks.emplace();
            where = Where::FunctionBlocks;
        } else if (parent == Where::FunctionBlocks) {
            malformed("a function's block id is not an integer");
        }
        // Skipped containers are pushed too, so that `close` pops the matching entry and
        // everything inside them is skipped as well.
        stack_.push_back(where);
        return true;
    }

    bool close() {
        const Where closed = stack_.back();
        stack_.pop_back();
        // A successor is judged when it ends because its keys may come in any order.
        if (closed == Where::Successor) {
            if (!kind_) malformed("a block successor has no kind");
            if (*kind_ == "jump_table") {
                // Other kinds may lack a site, and theirs is not stored.
                if (!site_) malformed("a jump table successor has no site");
                document.jump_table_cases.push_back(static_cast<std::uint32_t>(*site_));
                ++block().cases;
            }
        }
        return true;
    }

    // A scalar value: `integer` when it is an integer, `text` when a string.
    bool scalar(std::optional<std::int64_t> integer, const string_t* text) {
        // The whole document is a single scalar, which `read_program` then refuses because it is
        // not an object.
        if (stack_.empty()) {
            document.is_object = false;
            return true;
        }
        // Refuses a wrong type only when the key occurs; a missing key leaves the slot empty
        // without an error here.
        const auto required = [&](std::optional<std::int64_t>& slot, const char* what) {
            if (!integer) malformed(std::string(what) + " is not an integer");
            slot = integer;
        };
        switch (stack_.back()) {
        case Where::Root:
            // A `format` that is not text becomes absent and is refused at the end; a
            // `code_sha256` that is not text merely stays absent.
            if (key_ == "format") document.format = text ? std::optional<std::string>(*text) : std::nullopt;
            else if (key_ == "code_sha256") document.code_sha256 = text ? std::optional<std::string>(*text) : std::nullopt;
            else if (key_ == "base") required(document.base, "base");
            else if (key_ == "blocks" || key_ == "functions") malformed(key_ + " is not a list");
            break;
        case Where::Block: {
            // The bit tells a stored 0 from a missing key, since both leave the number at 0.
            const auto set = [&](std::int64_t& slot, std::uint8_t bit, const char* what) {
                if (!integer) malformed(std::string(what) + " is not an integer");
                slot = *integer;
                block().present |= bit;
            };
            if (key_ == "id") set(block().id, ProgramBlock::ID, "a block id");
            else if (key_ == "pc") set(block().pc, ProgramBlock::PC, "a block pc");
            else if (key_ == "end_pc") set(block().end, ProgramBlock::END, "a block end_pc");
            else if (key_ == "successors") malformed(key_ + " is not a list");
            break;
        }
        case Where::Successor:
            // A kind that is not text still counts as present, so `close` complains only when the
            // key is missing.
            if (key_ == "kind") kind_ = text ? std::optional<std::string>(*text) : std::optional<std::string>("");
            else if (key_ == "site") required(site_, "a successor site");
            break;
        case Where::Function:
            if (key_ == "entry") required(function().entry, "a function entry");
            else if (key_ == "name") {
                if (!text) malformed("a function name is not text");
                function().name = *text;
            } else if (key_ == "blocks") malformed(key_ + " is not a list");
            break;
        case Where::FunctionBlocks:
            if (!integer) malformed("a function's block id is not an integer");
            function().blocks->push_back(*integer);
            break;
        // These three cases need no `break`, because `malformed` throws.
        case Where::Blocks: malformed("a block is not an object");
        case Where::Successors: malformed("a block successor is not an object");
        case Where::Functions: malformed("a function is not an object");
        // Values under unknown keys end up here or match no name above, so extra fields do not
        // stop the reader.
        case Where::Skipped: break;
        }
        return true;
    }

    std::size_t expected_blocks_;
    // One entry per open container, outermost first; empty only outside the top-level value.
    std::vector<Where> stack_;
    string_t key_;
    std::optional<std::string> kind_;
    std::optional<std::int64_t> site_;
};

}  // namespace

ProgramDocument read_program(const std::string& bytes, const std::filesystem::path& path) {
    // A block takes some 50 bytes of the document or more.
    ProgramReader reader(bytes.size() / 48);
    try {
        scan_json(bytes, reader);
    } catch (const JsonSyntaxError& error) {
        throw WholeAotCppError(std::string("the structural program is not valid JSON: ") + error.what());
    }
    // An empty optional differs from any string, so a missing format is refused too.
    if (!reader.document.is_object || reader.document.format != "kelvo_whole_aot_program_v1")
        throw WholeAotCppError("the structural program is not a kelvo_whole_aot_program_v1 document: " + path.string());
    // A member of a local is not moved implicitly; without the move, the block and function lists
    // would be copied.
    return std::move(reader.document);
}

}  // namespace kelvo
