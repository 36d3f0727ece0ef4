// velmora-vlm-builder: packs a locally built native game-module image into a
// private module container. A developer tool shipped in the package's vornak/
// support directory, not one of Vornak's entry modes.
//
//   velmora-vlm-builder --native-image PATH [--title-aot-image PATH] --output PATH
//       --recipe ID --target-triple TRIPLE --source-identity SHA256 --translator-identity SHA256
//       [--required-service ID]... [--physical-memory-region PHYSICAL:GUEST:BYTES]...
//
// Integers are decimal or 0x-prefixed. An existing output is never replaced.
// Prints {"status": "built", "output", "bytes", "sha256", "metadata"} and exits
// 0; a refused request prints {"status": "error", "error"} and exits 1; a
// malformed command line exits 2.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>

#include "content/module_container.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace vornak;

// An integer in decimal or with a 0x prefix; nothing for any other text.
std::optional<std::int64_t> parse_integer(const std::string& text) {
    // The size test leaves a bare "0x" to the decimal branch, where stoll() reads the 0, uses 1 of
    // 2 characters and the text is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        const long long value = std::stoll(digits, &used, hex ? 16 : 10);
        // stoll() stops at the first character it cannot use, so "12ab" uses 2 of 4 and is refused
        // here. It would also take a sign after the prefix, as in "0x-5"; a sign is accepted only
        // in decimal. Text without digits and values beyond 64 bits throw and end in the handler
        // below.
        if (used != digits.size() || (hex && (digits[0] == '-' || digits[0] == '+'))) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    // Starting with one empty part makes n separators give n + 1 parts: "1::3" gives "1", "" and
    // "3", so a left-out field stays visible to region_problem().
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// CLI11 takes an empty result as acceptance and anything else as the complaint to show.
std::string service_problem(const std::string& text) {
    return parse_integer(text) ? "" : "required service ID is not an integer: " + text;
}

// Checks the form only: "1:2" fails on the count and "1::3" on its empty middle part. The values
// themselves are passed on to build_vlm() unjudged.
std::string region_problem(const std::string& text) {
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) {
        return "memory region must be PHYSICAL_BASE:GUEST_BASE:BYTES";
    }
    for (const std::string& part : parts) {
        if (!parse_integer(part)) {
            return "memory region contains an invalid integer";
        }
    }
    return "";
}

// Writes the container beside the output under a fixed temporary name and
// renames it into place, so a reader never sees a partial container.
void publish(const fs::path& output, const std::string& bytes) {
    // It lies in the output's own directory, so the rename stays within one file system. For
    // a/game.vlm the name is a/.game.vlm.tmp.
    const fs::path temporary = output.parent_path() / ("." + output.filename().string() + ".tmp");
    std::error_code ignored;
    // symlink_status() does not follow links, so a link whose target is gone also counts as
    // existing.
    if (fs::exists(fs::symlink_status(temporary, ignored))) {
        throw ValueError("stale VLM temporary output exists: " + temporary.string());
    }
    // The x mode fails if the name has appeared since the check above, so a file of another run is
    // not overwritten.
    std::FILE* file = std::fopen(temporary.string().c_str(), "wbx");
    if (file == nullptr) {
        throw fs::filesystem_error("cannot create file", temporary, std::error_code(errno, std::generic_category()));
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
#ifndef _WIN32
    // fflush() has handed the data to the system, and fsync() waits until it is stored. Both must
    // precede the rename, or a crash could leave the final name on incomplete data.
    written = written && ::fsync(fileno(file)) == 0;
#endif
    // Saved at once, since fclose() and remove() may change errno.
    const std::error_code reason(errno, std::generic_category());
    // fclose() stands first so that it runs even after a failed write; with the operands swapped
    // the handle would leak.
    written = (std::fclose(file) == 0) && written;
    if (!written) {
        // A leftover temporary file would make the next run stop at the stale-file check. The
        // rename failure below cleans up for the same reason.
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot write file", temporary, reason);
    }
    try {
        fs::rename(temporary, output);
    } catch (...) {
        fs::remove(temporary, ignored);
        throw;
    }
}

// Errors go to standard output like the success report, so a calling program reads one JSON object
// from one stream. The return value is the exit status for main().
int report_error(const std::exception& error) {
    ordered_json result = ordered_json::object();
    result["status"] = "error";
    result["error"] = error.what();
    std::cout << result_json_text(result) << std::flush;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Build a private Velmora native-module container from a local native image.",
                 "velmora-vlm-builder"};
    std::string native_image;
    std::string title_aot_image;
    std::string output;
    // The options below write straight into its string fields. Services and regions are gathered
    // as text first and converted after parsing.
    content::VlmRequest request;
    std::vector<std::string> services;
    std::vector<std::string> regions;
    app.add_option("--native-image", native_image, "native game-module image")->required();
    CLI::Option* aot_option = app.add_option("--title-aot-image", title_aot_image, "title AOT image");
    app.add_option("--output", output, "container to write; must not exist")->required();
    app.add_option("--recipe", request.recipe, "revision recipe id")->required();
    app.add_option("--target-triple", request.target_triple, "target triple of the native image")->required();
    app.add_option("--source-identity", request.source_identity, "SHA-256 of the source identity")->required();
    app.add_option("--translator-identity", request.translator_identity, "SHA-256 of the translator identity")
        ->required();
    app.add_option("--required-service", services, "required host service ID (decimal or 0x-prefixed; repeatable)")
        ->check(CLI::Validator(service_problem, "ID"));
    app.add_option("--physical-memory-region", regions, "verified 32-bit physical-to-guest mapping (repeatable)")
        ->check(CLI::Validator(region_problem, "PHYSICAL:GUEST:BYTES"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& complaint) {
        // A malformed command line: usage and complaint on the error stream.
        app.exit(complaint, std::cerr, std::cerr);
        // The status that CLI11 computes is dropped in favour of one fixed value.
        return 2;
    }

    try {
        request.native_image = native_image;
        // count() tells an omitted option from one given with empty text, which the string alone
        // cannot show.
        if (aot_option->count() > 0) {
            request.title_aot_image = fs::path(title_aot_image);
        }
        for (const std::string& text : services) {
            // The dereference relies on service_problem() having accepted the same text through
            // parse_integer(). The regions below rest on region_problem() in the same way.
            request.required_services.push_back(*parse_integer(text));
        }
        for (const std::string& text : regions) {
            // The order of the text is kept: 0x20000000:0x14000000:4096 becomes [536870912,
            // 335544320, 4096].
            json triple = json::array();
            for (const std::string& part : split(text, ':')) {
                triple.push_back(*parse_integer(part));
            }
            request.physical_memory_regions.push_back(std::move(triple));
        }

        const fs::path target = resolve_path(expand_user(output));
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(target, ignored))) {
            throw ValueError("VLM output already exists: " + target.string());
        }
        // Built before the directory is created, so a refused request leaves nothing behind on
        // disk.
        const content::VlmContainer container = content::build_vlm(request);
        fs::create_directories(target.parent_path());
        publish(target, container.bytes);

        ordered_json result = ordered_json::object();
        result["status"] = "built";
        result["output"] = target.string();
        // Size and digest are read back from the published file, so the report describes what is
        // on disk and not the buffer.
        result["bytes"] = fs::file_size(target);
        result["sha256"] = sha256_file(target);
        result["metadata"] = ordered_json(container.metadata);
        std::cout << result_json_text(result) << std::flush;
        return 0;
    } catch (const ValueError& error) {
        return report_error(error);
    } catch (const VornakError& error) {
        return report_error(error);
    } catch (const std::system_error& error) {
        // filesystem_error derives from system_error, so the failures thrown by publish() arrive
        // here.
        return report_error(error);
    }
}
