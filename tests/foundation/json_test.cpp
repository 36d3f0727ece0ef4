/*
 * Pins how JSON text is read, bounded and written back. Reading accepts only objects at the top
 * level and turns decoder failures into stable messages; a depth limit applies while parsing,
 * before a value exists. Writing has two sorted ASCII forms, indented and compact, and a third
 * that keeps insertion order for results. Messages and output are compared byte for byte, so any
 * change of wording or spacing shows here.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

TEST(LoadJsonObject, ReadsObjectsAndRefusesEverythingElse) {
    TemporaryDirectory directory;
    write_file(directory / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
    // The three leading bytes are a UTF-8 byte order mark, which is skipped.
    EXPECT_EQ(load_json_object(directory / "bom.json"), json({{"a", 1}}));

    write_file(directory / "repeated.json", R"({"a": 1, "a": 2})");
    // For a repeated key the later value wins instead of the file being refused.
    EXPECT_EQ(load_json_object(directory / "repeated.json")["a"], 2);

    const std::string list_path = (directory / "list.json").string();
    write_file(list_path, "[]");
    try {
        load_json_object(list_path);
        FAIL() << "a list was accepted";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), list_path + " does not contain a JSON object");
    }

    // The decoder's own message, without the library's bracketed identifier.
    write_file(directory / "broken.json", "{\"a\": ");
    // The text is six characters long, so the missing value is reported at column 7.
    EXPECT_EQ(refusal([&] { load_json_object(directory / "broken.json"); }),
              "parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal");
    write_file(directory / "latin1.json", "{\"a\": \"\xE9\"}");
    // E9 opens a three-byte sequence, so the decoder only fails on the closing quote after it, at
    // column 9; that is why the quote appears in the last text read.
    EXPECT_EQ(refusal([&] { load_json_object(directory / "latin1.json"); }),
              "parse error at line 1, column 9: syntax error while parsing value - invalid string: "
              "ill-formed UTF-8 byte; last read: '\"\xE9\"'");
    EXPECT_THROW(load_json_object(directory / "missing.json"), std::filesystem::filesystem_error);
}

// Depth 2 gives [[]], so the depth equals the number of opening brackets.
std::string nested_lists(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ParseJson, RefusesDocumentsNestedTooDeeply) {
    const std::string message = "JSON document is nested deeper than 512 levels";
    // The limit is inclusive: 512 levels pass and one more is refused. refusal returns "(no
    // failure)" when nothing is thrown.
    EXPECT_EQ(refusal([] { parse_json(nested_lists(512)); }), "(no failure)");
    EXPECT_EQ(refusal([] { parse_json(nested_lists(513)); }), message);
    EXPECT_EQ(refusal([] { parse_json("{\"a\": " + nested_lists(600) + "}"); }), message);

    // Deep enough to exhaust the stack of any walk over the value (a copy, a
    // dump) had it been built.
    TemporaryDirectory directory;
    write_file(directory / "deep.json", "{\"recipes\": [{\"id\": " + nested_lists(50000) + "}]}");
    EXPECT_EQ(refusal([&] { load_json_object(directory / "deep.json"); }), message);
    EXPECT_THROW(parse_bounded_json<ordered_json>(nested_lists(50000)), ValueError);
}

TEST(JsonErrorText, DropsTheBracketedIdentifierOnly) {
    try {
        json(std::string("caf\xE9")).dump(-1, ' ', true);
        FAIL() << "invalid UTF-8 was serialised";
    } catch (const json::exception& error) {
        EXPECT_EQ(json_error_text(error), "incomplete UTF-8 string; last byte: 0xE9");
    }
    // A bracketed start is cut only from the library's own exceptions; the same shape in another
    // error is part of its message.
    EXPECT_EQ(json_error_text(ValueError("[not ours] kept")), "[not ours] kept");
}

TEST(CanonicalJsonText, IsSortedIndentedAndAscii) {
    const json value = parse_json(R"({"b": [1, {"z": true, "y": null}], "a": "\u00e9\ud83d\ude00", "e": {}, "f": []})");
    EXPECT_EQ(canonical_json_text(value),
              "{\n"
              "  \"a\": \"\\u00e9\\ud83d\\ude00\",\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"y\": null,\n"
              "      \"z\": true\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"f\": []\n"
              "}\n");
    EXPECT_EQ(compact_json_text(value), R"({"a":"\u00e9\ud83d\ude00","b":[1,{"y":null,"z":true}],"e":{},"f":[]})");
}

TEST(ResultJsonText, KeepsBuildOrder) {
    // ordered_json keeps status ahead of error; the sorted json type would swap them.
    ordered_json result;
    result["status"] = "error";
    result["error"] = "x";
    EXPECT_EQ(result_json_text(result), "{\n  \"status\": \"error\",\n  \"error\": \"x\"\n}\n");
}

TEST(IsJsonInteger, SeparatesIntegersFromBooleansAndFloats) {
    EXPECT_TRUE(is_json_integer(json(3)));
    EXPECT_TRUE(is_json_integer(json(-3)));
    EXPECT_FALSE(is_json_integer(json(true)));
    // The stored type decides, not the value: 3.0 is whole but was stored as floating point.
    EXPECT_FALSE(is_json_integer(json(3.0)));
    EXPECT_FALSE(is_json_integer(json("3")));
}

}  // namespace
}  // namespace vornak
