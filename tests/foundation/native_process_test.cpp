/*
 * Tests how child programs are started, what environment they get, and how their ends are
 * reported. The environment tests are pure calculations on a NativeHost that names the system, so
 * the Windows rules are checked without Windows. The running tests start real shell commands and
 * follow them through capture, redirection, time-out and cleanup; a negative status means death by
 * a signal. Where a child must be gone, the tests look its process number up afterwards instead of
 * relying on the returned status. The last test covers the decoding that text output depends on.
 */
#include "foundation/native_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/process.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Shared by three cases below that spell the same status in different ways.
const std::string DLL_MISSING =
    "0xC0000135: a required DLL is missing. This failed before ROM processing. Use a freshly extracted complete "
    "release, without mixing DLLs from other builds. If it persists, report your Windows version and this code";

TEST(DescribeExitStatus, TableCodesInEitherSignednessAndPlainNumbers) {
    // 3221225781 is 0xC0000135, and subtracting 2^32 gives -1073741515, the same 32 bits read as
    // signed. 0xC0000136 is its neighbour but has no text of its own, so it is printed as an
    // unsigned decimal, while -9 keeps its sign.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {3221225781, DLL_MISSING},
        {-1073741515, DLL_MISSING},
        {3221225781 + (std::int64_t(1) << 32), DLL_MISSING},  // taken modulo 2^32
        {0xC000001D,
         "0xC000001D: the CPU encountered an unsupported instruction. This failed before ROM processing. Use a "
         "freshly extracted complete release, without mixing DLLs from other builds. If it persists, report your "
         "Windows version and this code"},
        {1, "1"},
        {-9, "-9"},
        {0xC0000136, "3221225782"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(describe_exit_status(status), text) << status;
    }
}

// A host counts as packaged when private_libraries is set; without it the environment passes
// through unchanged.
NativeHost linux_host(Environment environment, bool packaged) {
    NativeHost host{std::move(environment), "linux", std::nullopt, "/"};
    if (packaged) {
        host.private_libraries = "/opt/vornak/lib";
    }
    return host;
}

TEST(NativeProcessEnvironment, LinuxPackagedBuildGivesBackTheEarlierLoaderPath) {
    // The environment before and the one expected after, with the name printed when a case fails.
    struct Case {
        const char* name;
        Environment before;
        bool packaged;
        Environment after;
    };
    // A packaged build's own library path must not reach other programs. The saved value returns
    // to LD_LIBRARY_PATH and the helper variable LD_LIBRARY_PATH_ORIG is dropped; if the saved
    // value is empty or absent, both are gone, since an empty loader path is not the same as none.
    const std::vector<Case> cases{
        {"source tree passes everything on",
         {{"HOME", "/home/p"}, {"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/x"}},
         false,
         {{"HOME", "/home/p"}, {"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/x"}}},
        {"earlier value comes back",
         {{"HOME", "/home/p"}, {"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/x:/usr/y"}},
         true,
         {{"HOME", "/home/p"}, {"LD_LIBRARY_PATH", "/usr/x:/usr/y"}}},
        {"empty earlier value removes the variable",
         {{"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"LD_LIBRARY_PATH_ORIG", ""}},
         true,
         {}},
        {"no earlier value removes the variable", {{"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"A", "b"}}, true,
         {{"A", "b"}}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(native_process_environment(linux_host(test.before, test.packaged)), test.after) << test.name;
    }
}

TEST(NativeProcessEnvironment, WindowsPackagedBuildDropsPathEntriesInsideThePrivateDirectory) {
    // The variable is spelled Path, so it has to be found whatever its letter case and keep its
    // spelling. Relative entries are resolved against the last field: lib\x becomes
    // C:\Vornak\lib\x and is dropped. C:\Vornak\lib\..\tools resolves to C:\Vornak\tools, outside
    // the directory, and stays exactly as written.
    NativeHost host{{{"Path", "\"C:\\Vornak\\LIB\\bin\";c:/vornak/lib;C:\\Windows;D:\\Vornak\\lib;lib\\x;"
                              "C:\\Vornak\\library;C:\\Vornak\\lib\\..\\tools"},
                     {"TEMP", "C:\\Temp"}},
                    "windows",
                    fs::path("C:\\Vornak\\lib"),
                    fs::path("C:\\Vornak")};
    const Environment environment = native_process_environment(host);
    // Quoted, other letter case, other separators and relative entries inside
    // the directory go; another drive and a sibling with a longer name stay.
    EXPECT_EQ(environment.at("Path"), "C:\\Windows;D:\\Vornak\\lib;C:\\Vornak\\library;C:\\Vornak\\lib\\..\\tools");
    EXPECT_EQ(environment.at("TEMP"), "C:\\Temp");
    EXPECT_EQ(environment.size(), 2u);

    // Without a private directory there is nothing to filter, so even the entries removed above
    // are kept.
    host.private_libraries.reset();
    EXPECT_EQ(native_process_environment(host), host.environment);
}

TEST(NativeHelperEnvironment, HelperDirectoryLeadsTheLoaderPath) {
    TemporaryDirectory directory;
    write_file(directory / "helpers/prepare", "");
    // The helper is called through this link, but the expected loader path names the real folder,
    // so links are resolved first.
    fs::create_directory_symlink(directory / "helpers", directory / "linked");
    const std::string helpers = (directory / "helpers").string();

    // Without an earlier value there is no trailing separator.
    Environment alone = native_helper_environment(directory / "linked/prepare", linux_host({{"A", "b"}}, false));
    EXPECT_EQ(alone, (Environment{{"A", "b"}, {"LD_LIBRARY_PATH", helpers}}));

    Environment packaged = native_helper_environment(
        directory / "linked/prepare",
        linux_host({{"LD_LIBRARY_PATH", "/opt/vornak/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/x"}}, true));
    // The two steps combine in order: the earlier value /usr/x is restored first, then the
    // helper's folder goes in front, and the private directory is gone.
    EXPECT_EQ(packaged, (Environment{{"LD_LIBRARY_PATH", helpers + ":/usr/x"}}));

    NativeHost windows{{{"PATH", "C:\\Windows"}}, "windows", std::nullopt, "C:\\"};
    // Windows does not use LD_LIBRARY_PATH, so the environment comes back as it was.
    EXPECT_EQ(native_helper_environment(directory / "helpers/prepare", windows), windows.environment);

    // A colon separates entries in LD_LIBRARY_PATH and cannot be escaped there, so this folder
    // would be read as two; the call refuses it.
    write_file(directory / "odd:name/prepare", "");
    try {
        native_helper_environment(directory / "odd:name/prepare", linux_host({}, false));
        FAIL() << "a loader separator was accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Native helper path cannot contain a Linux loader separator");
    }
}

std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(RunNative, ExitStatusesOfCodesAndSignals) {
    // In a shell $$ is its own process number, so the last two scripts kill themselves. A signal
    // is reported as its negated number, -15 for TERM, which keeps it apart from exit codes, whose
    // highest value 255 stays positive.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -15}, {"kill -9 $$", -9}};
    for (const auto& [script, status] : cases) {
        const CompletedProcess completed = run_native(shell(script), true);
        EXPECT_EQ(completed.exit_status, status) << script;
        EXPECT_EQ(completed.command, shell(script));
    }
    EXPECT_EQ(describe_exit_status(run_native(shell("kill -9 $$")).exit_status), "-9");
}

TEST(RunNative, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
    // The child fills the error pipe before it writes any standard output; a
    // reader that waited on standard output first would never return.
    constexpr int BYTES = 3 * 1024 * 1024;
    // Three mebibytes are far more than a pipe buffers, so the child blocks unless both pipes are
    // read together. The last line goes to the error pipe after standard output is finished, so
    // reading has to go on until both are closed.
    const std::string script = "head -c " + std::to_string(BYTES) + " /dev/zero | tr '\\0' e >&2; head -c " +
                               std::to_string(BYTES) + " /dev/zero | tr '\\0' o; echo done >&2";
    const CompletedProcess completed = run_native(shell(script), true, 60.0);
    EXPECT_EQ(completed.exit_status, 0);
    // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(completed.out == std::string(BYTES, 'o'));
    EXPECT_TRUE(completed.err == std::string(BYTES, 'e') + "done\n");
}

TEST(RunNative, TimeOutKillsAndReapsTheChild) {
    TemporaryDirectory directory;
    const fs::path pid_file = directory / "pid";
    const auto start = std::chrono::steady_clock::now();
    // exec lets sleep take over the shell's process, so the number in the file is the one that
    // gets killed. A separate sleep would survive its shell and keep the output pipe open.
    const std::string script = "echo $$ > '" + pid_file.string() + "'; echo started; exec sleep 30";
    try {
        run_native(shell(script), true, 2.0);
        FAIL() << "the time-out passed unnoticed";
    } catch (const ProcessTimeout& timeout) {
        EXPECT_EQ(std::string(timeout.what()), "Command '/bin/sh -c " + script + "' timed out after 2 seconds");
        EXPECT_EQ(timeout.seconds(), 2.0);
        // What the child wrote before the time-out travels with the exception and is not lost.
        EXPECT_EQ(timeout.output().out, "started\n");
    }
    // Well below the 30 seconds of the sleep, which shows that the child was killed and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Reaped, not a zombie: the number names no process any more.
    const pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 delivers nothing and only checks that the process exists. A zombie would still
    // count as existing, so ESRCH proves that the child was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(RunNative, PassesEnvironmentAndWorkingDirectoryExactly) {
    TemporaryDirectory directory;
    ProcessOptions options;
    options.environment = Environment{{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}};
    // env is run directly, since a shell could add variables of its own. The exact text shows that
    // nothing else leaks in, that x=y keeps its second equals sign, and that an empty variable is
    // still passed.
    EXPECT_EQ(run_native({"/usr/bin/env"}, true, 30.0, options).out, "A=1\nB=x=y\nEMPTY=\n");

    options.environment = Environment{{"PATH", "/usr/bin:/bin"}};
    options.working_directory = directory.path();
    EXPECT_EQ(run_native({"pwd"}, true, 30.0, options).out, directory.path().string() + "\n");

    // Without an environment the child gets Vornak's, as a source-tree build
    // passes it on unchanged.
    setenv("VORNAK_NATIVE_MARKER", "present", 1);
    const std::string inherited = run_native({"/usr/bin/env"}, true, 30.0).out;
    // Removed before the check, so the marker does not reach later tests whatever the outcome.
    unsetenv("VORNAK_NATIVE_MARKER");
    EXPECT_NE(inherited.find("\nVORNAK_NATIVE_MARKER=present\n"), std::string::npos);
}

TEST(RunNative, RefusesCaptureWithRedirectionAndReportsUnstartablePrograms) {
    ProcessOptions options;
    // Redirecting a single stream is enough to conflict with capture, which needs both.
    options.error = StreamTarget::null();
    try {
        run_native(shell("exit 0"), true, std::nullopt, options);
        FAIL() << "capture and redirection were both accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "capture_output conflicts with stdout/stderr");
    }

    TemporaryDirectory directory;
    try {
        // A program that cannot be started raises an error in the parent, with the system's reason
        // as its code, instead of looking like a child that ran and failed.
        run_native({(directory / "missing").string()}, true);
        FAIL() << "a missing program started";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    ProcessOptions elsewhere;
    // A missing working directory is also reported as a failed start, although the shell itself
    // exists.
    elsewhere.working_directory = directory / "gone";
    EXPECT_THROW(run_native(shell("exit 0"), true, std::nullopt, elsewhere), fs::filesystem_error);
}

TEST(PopenNative, StreamsToFilesAndTextDecoding) {
    TemporaryDirectory directory;
    write_file(directory / "in.txt", "line one\n");
    ProcessOptions options;
    options.input = StreamTarget::to_file(directory / "in.txt");
    options.output = StreamTarget::to_file(directory / "stdout.log");
    options.error = StreamTarget::to_file(directory / "stderr.log");
    Process child = popen_native(shell("cat; echo problem >&2"), options);
    // Waiting comes first because the log files are complete only once the child has ended.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(read_file(directory / "stdout.log"), "line one\n");
    EXPECT_EQ(read_file(directory / "stderr.log"), "problem\n");

    ProcessOptions text;
    text.text = true;
    // The octal escapes 303 251 are the bytes C3 A9, one valid character, which stays. 377 is the
    // byte FF, which never occurs in UTF-8, so it becomes EF BF BD, the replacement character.
    EXPECT_EQ(run_native(shell("printf 'caf\\303\\251 \\377!'"), true, 30.0, text).out, "caf\xC3\xA9 \xEF\xBF\xBD!");
}

TEST(PopenNative, CommunicateKeepsOutputAcrossATimeOutAndTheHandleKillsItsChild) {
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    Process child = popen_native(shell("echo first; sleep 1; echo second"), options);
    // The limit of 300 milliseconds falls within the child's one-second sleep. Unlike run_native,
    // communicate leaves the child running after a time-out, so a second call can collect the
    // rest, and its result still begins with what the first call had read.
    EXPECT_THROW(child.communicate(std::chrono::milliseconds(300)), ProcessTimeout);
    EXPECT_EQ(child.communicate().out, "first\nsecond\n");
    EXPECT_EQ(child.poll(), 0);

    pid_t pid = 0;
    {
        // Nothing waits for this child; leaving the block destroys the handle, which must kill and
        // reap it long before its 30 seconds are over.
        Process sleeper = popen_native({"/bin/sleep", "30"});
        pid = static_cast<pid_t>(sleeper.pid());
        EXPECT_FALSE(sleeper.poll().has_value());
    }
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(DecodeUtf8Replacing, EachBrokenSequenceBecomesOneReplacement) {
    const std::string R = "\xEF\xBF\xBD";
    // A broken sequence is replaced up to the point where it stops being a possible character. E2
    // 82 is a correct beginning and gives one replacement, but ED cannot be followed by A0, nor F4
    // by 90, so there each byte fails by itself and gets its own.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},              // overlong
        {"\xE2\x82", R},                  // cut short at the end
        {"\xE2\x82x", R + "x"},           // cut short before another character
        {"\xED\xA0\x80", R + R + R},      // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_utf8_replacing(bytes), text);
    }
}

}  // namespace
}  // namespace vornak
