// Kelvo translator: a strict JSON scanner that hands a document's values to a
// SAX reader. On the large documents the translator reads (structural
// programs of tens of thousands of functions) it is several times faster
// than the general parser and builds no tree.
// Include as "kelvo_pack/support_json_scanner.h".
#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo {

// Text that is not JSON: what is wrong, and at which byte.
struct JsonSyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Scans `text`, strict JSON (RFC 8259) in UTF-8 after an optional byte-order
// mark, nesting at most 256 deep, and hands every value to `sax` in document
// order. Whatever `sax` throws passes through; bad text is a JsonSyntaxError.
void scan_json(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax);

}  // namespace kelvo
