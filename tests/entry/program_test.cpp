/*
 * Checks how the program reports failure at its outermost level. unexpected_failure_text turns a
 * caught exception of whatever type into one line of words, and run_program returns an exit status
 * while writing results and errors to the streams it is given. Its flag tells whether standard
 * output is open; the tests cover a closed output, an open one that cannot be written, and a
 * working one.
 */
#include "entry/program.h"

#include <filesystem>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace vornak::entry {
namespace {

namespace fs = std::filesystem;

// An output whose every write fails, like standard output on a full disk.
class FullDevice : public std::streambuf {
protected:
    // Both ways into the buffer must fail, single characters here and blocks in xsputn. Returning
    // eof, or fewer characters than were asked for, makes the ostream set badbit, which is how a
    // writer can notice the loss.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(UnexpectedFailureText, SaysWhatHappenedInWords) {
    // The types matter as much as the texts: length_error and out_of_range are both logic errors
    // but are worded differently, a ValueError passes through unchanged, and the thrown int is no
    // std::exception, so it has no message to quote.
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
        {std::make_exception_ptr(std::length_error("vector::reserve")),
         "a requested size exceeds what this program can hold (vector::reserve)"},
        {std::make_exception_ptr(std::out_of_range("map::at")), "internal failure: map::at"},
        {std::make_exception_ptr(ValueError("Unsupported release platform: darwin")),
         "Unsupported release platform: darwin"},
        {std::make_exception_ptr(fs::filesystem_error("cannot open file", "/x",
                                                      std::make_error_code(std::errc::permission_denied))),
         "cannot open file: Permission denied: /x"},
        {std::make_exception_ptr(42), "internal failure of an unknown kind"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(unexpected_failure_text(failure), text);
    }
}

TEST(RunProgram, ALostResultIsAFailure) {
    FullDevice device;
    std::ostream full(&device);
    std::ostringstream err;
    // The command itself succeeds, as the same call below shows, so the 1 comes from the failed
    // write alone.
    EXPECT_EQ(run_program({"doctor", "--inventory"}, true, full, err), 1);
    EXPECT_EQ(err.str(), "VelmoraVornak: the result could not be written to standard output\n");

    std::ostringstream out;
    std::ostringstream no_err;
    EXPECT_EQ(run_program({"doctor", "--inventory"}, true, out, no_err), 0);
    EXPECT_EQ(no_err.str(), "");
    // The prefix is 27 characters long: 2 for the brace and its newline, then 25 for the indented
    // status line with its newline.
    EXPECT_EQ(out.str().substr(0, 27), "{\n  \"status\": \"inventory\",\n");
}

TEST(RunProgram, ResultModesRefuseToStartWithoutStandardOutput) {
    // One command and one worker mode are tried, since both deliver their result on standard
    // output. The refusal comes before any output: out stays empty, and the reason goes to the
    // error stream.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"doctor", "--inventory"}, std::vector<std::string>{"--install-worker"}}) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_program(arguments, false, out, err), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "VelmoraVornak: standard output is closed; the result would be lost\n");
    }
}

}  // namespace
}  // namespace vornak::entry
