// The compile launcher and its wrapper: how a build finds them, and real
// builds handed to a distccd started on 127.0.0.1 by the test, whose objects
// carry the same keys and bytes as local ones and are reused by later builds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../companions/vornak_compile_unit/unit_command.h"
#include "aot/compile_launcher.h"
#include "aot/generated_fixture.h"
#include "aot/object_cache.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/process.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::aot {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

TEST(CompileLauncher, TheSettingComesBeforeTheEnvironmentAndNamesAreSearchedInPath) {
    TemporaryDirectory directory;
    write_file(directory / "a/other", "");
    write_file(directory / "b/launch", "#!/bin/sh\n");
    fs::create_symlink(directory / "b/launch", directory / "a/masquerade");
    // A missing directory and an empty entry come before the two real ones, so the search has to
    // get past both to find launch in b.
    const Environment path{{"PATH", (directory / "none").string() + "::" + (directory / "a").string() + ":" +
                                        (directory / "b").string()}};
    // This copy differs from path by the launcher variable alone, so the cases can tell a launcher
    // taken from the environment from none at all.
    Environment named = path;
    named[COMPILE_LAUNCHER_VARIABLE] = (directory / "a/other").string();
    struct Case {
        const char* name;
        // No value leaves the choice to the environment, while an empty string is a choice of its
        // own: no launcher, whatever the environment names.
        std::optional<std::string> setting;
        Environment environment;
        std::optional<fs::path> launcher;
    };
    const Case cases[] = {
        {"nothing named", std::nullopt, path, std::nullopt},
        {"environment", std::nullopt, named, directory / "a/other"},
        {"empty setting over the environment", "", named, std::nullopt},
        {"setting over the environment", "launch", named, directory / "b/launch"},
        // The link keeps its own name: launchers take their mode from it.
        {"link", (directory / "a/masquerade").string(), path, directory / "a/masquerade"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compile_launcher(c.setting, c.environment), c.launcher) << c.name;
    }
    EXPECT_EQ(refusal([&] { compile_launcher("nosuch", path); }), "native compile launcher was not found: nosuch");
    // The environment handed over has no PATH, so a bare name cannot be resolved and the build is
    // refused instead of going on without a launcher.
    EXPECT_EQ(refusal([&] { compile_launcher(std::nullopt, {{COMPILE_LAUNCHER_VARIABLE, "launch"}}); }),
              "native compile launcher was not found: launch");
    // A path that exists but is a directory gets its own message, apart from the one for a name
    // that was not found.
    EXPECT_EQ(refusal([&] { compile_launcher((directory / "a").string(), path); }),
              "native compile launcher is not a regular file: " + (directory / "a").string());
    // The wrapper is found the same way, under its own variable.
    EXPECT_EQ(compile_wrapper(std::nullopt, {{"PATH", path.at("PATH")}, {COMPILE_WRAPPER_VARIABLE, "launch"}}),
              directory / "b/launch");
    // The environment here sets the launcher's variable and not the wrapper's, so a launcher alone
    // brings no wrapper with it.
    EXPECT_EQ(compile_wrapper(std::nullopt, named), std::nullopt);
    EXPECT_EQ(refusal([&] { compile_wrapper("nosuch", path); }), "native compile wrapper was not found: nosuch");
}

TEST(CompileLauncher, TheWrapperRenamesOnlyPreprocessedCompilesAndRunsOnlyAllowedCompilers) {
    using compile_unit::UnitCommand;
    const std::vector<std::string> head{"/usr/bin/clang++-19", "-x", "c++", "-O2", "-c", "-o", "/tmp/distccd_o.o"};
    // Works on a copy of the head, so the cases share the same leading arguments and differ only
    // in what follows the output path.
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> command = head;
        command.insert(command.end(), tail.begin(), tail.end());
        return command;
    };
    struct Case {
        const char* name;
        std::vector<std::string> command;
        // The first line of the input as the caller read it, or no value when there is none. It is
        // passed in, so the temporary names in the cases need not exist.
        std::optional<std::string> first_line;
        std::vector<std::string> arguments;
        // Set when the compiler is to read this file from its standard input. The argument list
        // then ends in "-" where the file name stood.
        std::optional<std::string> input;
    };
    const std::string marker = "# 1 \"kelvo_whole_aot_shard_000.cpp\"";
    // A rename needs an input ending in .ii or .i and a first line of the form # 1 "name" with a
    // plain, non-empty name. The suffix picks the language, c++-cpp-output or cpp-output, and the
    // later -x takes over from the -x c++ in the head. A command that misses a condition, or that
    // preprocesses with -E, comes back word for word with no input set.
    const Case cases[] = {
        {"preprocessed C++", with({"/tmp/distccd_i.ii"}), marker,
         with({"-Xclang", "-main-file-name", "-Xclang", "kelvo_whole_aot_shard_000.cpp", "-x", "c++-cpp-output", "-"}),
         "/tmp/distccd_i.ii"},
        {"preprocessed C", with({"/tmp/distccd_i.i"}), "# 1 \"a.c\"",
         with({"-Xclang", "-main-file-name", "-Xclang", "a.c", "-x", "cpp-output", "-"}), "/tmp/distccd_i.i"},
        {"the preprocessing run", with({"-E", "unit.ii"}), marker, with({"-E", "unit.ii"}), std::nullopt},
        {"a source file", with({"kelvo_whole_aot_shard_000.cpp"}), std::nullopt,
         with({"kelvo_whole_aot_shard_000.cpp"}), std::nullopt},
        {"no first line", with({"/tmp/distccd_i.ii"}), std::nullopt, with({"/tmp/distccd_i.ii"}), std::nullopt},
        {"another first line", with({"/tmp/distccd_i.ii"}), "int x;", with({"/tmp/distccd_i.ii"}), std::nullopt},
        {"a later line marker", with({"/tmp/distccd_i.ii"}), "# 2 \"a.cpp\"", with({"/tmp/distccd_i.ii"}),
         std::nullopt},
        {"an escaped name", with({"/tmp/distccd_i.ii"}), "# 1 \"a\\\\b.cpp\"", with({"/tmp/distccd_i.ii"}),
         std::nullopt},
        {"an empty name", with({"/tmp/distccd_i.ii"}), "# 1 \"\"", with({"/tmp/distccd_i.ii"}), std::nullopt},
    };
    for (const Case& c : cases) {
        const UnitCommand command = compile_unit::unit_command(c.command, c.first_line);
        EXPECT_EQ(command.arguments, c.arguments) << c.name;
        EXPECT_EQ(command.input, c.input) << c.name;
    }

    // The wrapper runs what distccd on its host would run itself.
    TemporaryDirectory directory;
    write_file(directory / "masquerade/clang++-19", "");
    // Being executable in this directory is what lets the name clang++-19 pass when there is no
    // command list. The name sh has no entry here and is refused.
    fs::permissions(directory / "masquerade/clang++-19", fs::perms::owner_exec, fs::perm_options::add);
    const std::string masquerade = (directory / "masquerade").string();
    // The second entry ends in a carriage return and line feed, yet /opt/llvm/bin/clang-19 must
    // still match it, so line endings cannot be part of the compared path.
    const std::string list = "/usr/bin/distcc-wrapped/clang++-19\n/opt/llvm/bin/clang-19\r\n";
    struct Allowed {
        std::string compiler;
        std::optional<std::string> list;
        // How many trailing parts of the path must agree with a list entry. With 1,
        // /elsewhere/clang++-19 matches on its file name. With 2, elsewhere/clang-19 differs from
        // bin/clang-19 and is refused.
        int words;
        bool allowed;
    };
    // Without a list, a bare name or one directly in /usr/bin or /bin passes if the masquerade
    // directory has it, so /opt and /usr/bin/sub fail. A list replaces that rule altogether: an
    // empty one refuses even clang++-19, which passes when no list is given.
    const Allowed allowed[] = {
        {"clang++-19", std::nullopt, 1, true},
        {"/usr/bin/clang++-19", std::nullopt, 1, true},
        {"/bin/clang++-19", std::nullopt, 1, true},
        {"/opt/clang++-19", std::nullopt, 1, false},
        {"/usr/bin/sub/clang++-19", std::nullopt, 1, false},
        {"sh", std::nullopt, 1, false},
        {"", std::nullopt, 1, false},
        {"/elsewhere/clang++-19", list, 1, true},
        {"/elsewhere/clang-19", list, 2, false},
        {"/opt/llvm/bin/clang-19", list, 3, true},
        {"clang++-19", "", 1, false},
        {"/bin/sh", list, 1, false},
    };
    for (const Allowed& a : allowed) {
        EXPECT_EQ(compile_unit::compiler_allowed(a.compiler, a.list, a.words, masquerade), a.allowed)
            << a.compiler << " with " << a.words << " words";
    }
    write_file(directory / "commands", "/usr/bin/clang++-19\n");
    ProcessOptions options;
    Environment environment = process_environment();
    // The real wrapper program reads its list from this variable. It is set in the child's
    // environment alone, so the test process keeps its own.
    environment["DISTCC_CMDLIST"] = (directory / "commands").string();
    options.environment = environment;
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    options.text = true;
    Process refused = start_process({VORNAK_COMPILE_UNIT, "/bin/sh", "-c", "echo ran"}, options);
    // Both pipes are read to their end before the wait, so the child cannot block on a full pipe.
    // The empty standard output shows that the echo never ran.
    const ProcessOutput output = refused.communicate();
    EXPECT_EQ(refused.wait(), 2);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "vornak-compile-unit: the distcc server does not allow the compiler /bin/sh\n");
}

// Sets environment variables for the test's life and restores them after.
class ScopedVariables {
public:
    // The environment belongs to the whole process, so these objects must not be made or destroyed
    // while another thread reads or changes it.
    explicit ScopedVariables(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) {
            const char* before = std::getenv(name.c_str());
            // The old value is copied before setenv runs, because the pointer from getenv may not
            // outlive that call. A variable that was unset is saved as no value, which keeps it
            // apart from one set to an empty string.
            saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, value] : saved_) {
            // Variables that did not exist before are removed again, not left behind as empty
            // ones, since programs can treat the two differently.
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }
    // A copy would restore the same variables a second time, perhaps after a later object had
    // changed them.
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The port and address fields of a socket address are in network byte order, hence both
// conversions. Port 0 asks the kernel to choose one when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0 and reads back the number the kernel chose. The socket is closed before
// returning, so a server can bind the port, but nothing holds it for the caller: use it soon.
int free_port() {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(socket_fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(socket_fd);
    return ntohs(address.sin_port);
}

// A connection succeeds once something listens on the port, which makes this a readiness probe. It
// sends nothing and closes the socket again at once.
bool accepts_connections(int port) {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket_fd);
    return connected;
}

// A distccd of the test's own on 127.0.0.1, in its own process group, ended
// with the object. Its temporary files go to `temporary`, so an object it
// compiled names that directory; it serves only the commands listed in
// `commands`. Started by root, distccd runs as the user
// "distcc", which must be able to reach that directory; it logs to its
// standard error, opened here.
class LocalDistccd {
public:
    LocalDistccd(const fs::path& temporary, const fs::path& log, const fs::path& commands) : port_(free_port()) {
        fs::create_directories(temporary);
        // The server may run as another user and must create files here, so the directory is
        // opened to everyone. Its parent needs no more than search permission for others, to be
        // passed through.
        fs::permissions(temporary, fs::perms::all);
        fs::permissions(temporary.parent_path(), fs::perms::others_exec, fs::perm_options::add);
        ProcessOptions options;
        Environment environment = process_environment();
        environment["TMPDIR"] = temporary.string();
        environment["DISTCC_CMDLIST"] = commands.string();
        options.environment = environment;
        options.input = StreamTarget::null();
        options.output = StreamTarget::null();
        options.error = StreamTarget::to_file(log);
        // Staying attached keeps distccd a child of the test, so the process object can see it
        // exit and can end it. Logging to standard error sends the log to the file opened above.
        process_ = start_process({VORNAK_DISTCCD, "--no-detach", "--daemon", "--listen", "127.0.0.1", "--allow",
                                  "127.0.0.1", "--port", std::to_string(port_), "--jobs", "4", "--log-stderr",
                                  "--log-level", "info"},
                                 options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts_connections(port_)) {
            // An exit before the port opens ends the wait at once, so a distccd that refuses its
            // arguments does not cost the full 30 seconds. The steady clock keeps the limit right
            // if the system time changes.
            if (process_.poll() || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("distccd did not start on port " + std::to_string(port_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    int port() const { return port_; }

private:
    int port_;
    Process process_;
};

// Disassembles a bitcode object with llvm-dis and returns the source name recorded in it, or an
// empty string when there is no such line.
std::string source_filename(const fs::path& object) {
    ProcessOptions options;
    options.output = StreamTarget::pipe();
    options.text = true;
    Process dis = start_process({VORNAK_LLVM_DIS, "-o", "-", object.string()}, options);
    // The whole output is taken before the wait. A disassembly larger than the pipe would
    // otherwise leave llvm-dis blocked on its write and the test blocked on the wait.
    std::istringstream lines(dis.communicate().out);
    EXPECT_EQ(dis.wait(), 0) << object;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("source_filename = \"")) {
            // The prefix with its opening quote is 19 characters, and the closing quote is one
            // more. For a.cpp the line has 25 characters, so 5 are taken from position 19.
            return line.substr(19, line.size() - 20);
        }
    }
    return "";
}

// Follows the archive's build record to its objects and keeps the record's order, which lets
// callers pair the objects of different caches by index.
std::vector<fs::path> archive_objects(const fs::path& cache, const std::string& archive_key) {
    std::vector<fs::path> objects;
    const json record = load_json_object(cache / "archives" / (archive_key + ".build.json"));
    for (const json& key : record.at("objects")) {
        const std::string text = key;
        // Objects are spread over directories named by the first two characters of their key: a
        // key starting with ab lies in objects/ab under its full name plus .o.
        objects.push_back(cache / "objects" / text.substr(0, 2) / (text + ".o"));
    }
    return objects;
}

TEST(CompileLauncher, DistccBuildsObjectsUnderTheLocalKeysThatLaterBuildsReuse) {
    TemporaryDirectory directory;
    const fs::path generated = directory / "generated";
    const fs::path elsewhere = directory / "elsewhere/generated";
    // Both directories get the same units, so a difference in keys or bytes could come only from
    // where they lie.
    testing::write_generated_directory(generated, testing::freestanding_units(), 2);
    testing::write_generated_directory(elsewhere, testing::freestanding_units(), 2);
    // The wrapper at one path for client and server, which the server's
    // command list allows together with the compiler.
    const fs::path wrapper = directory / "bin/vornak-compile-unit";
    fs::create_directories(wrapper.parent_path());
    fs::copy_file(VORNAK_COMPILE_UNIT, wrapper);
    write_file(directory / "bin/commands", wrapper.string() + "\n/usr/bin/clang++-19\n");
    // When root starts distccd it runs as another user, who must be able to enter this directory,
    // run the wrapper and read the command list.
    fs::permissions(directory / "bin", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(directory / "bin/commands", fs::perms::others_read, fs::perm_options::add);
    // Started before the client's variables are set, so the server does not inherit them, and its
    // port is known when DISTCC_HOSTS is written.
    LocalDistccd distccd(directory / "server", directory / "distccd.log", directory / "bin/commands");
    fs::create_directories(directory / "client");
    // With fallback off, distcc reports a failed hand-over instead of quietly compiling here, so a
    // successful build shows that the server did the work. The wrapper variable names a file that
    // does not exist, so looking it up would refuse the build.
    const ScopedVariables variables({{"DISTCC_HOSTS", "127.0.0.1:" + std::to_string(distccd.port()) + "/4"},
                                     {"DISTCC_FALLBACK", "0"},
                                     {"DISTCC_DIR", (directory / "client").string()},
                                     {"DISTCC_CMDLIST", (directory / "bin/commands").string()},
                                     {COMPILE_WRAPPER_VARIABLE, "/nonexistent/wrapper"}});

    // The launcher is a plain string, so the setting is present in each request and an empty one
    // means none. The wrapper may have no value, which leaves it to the environment, while an
    // empty string turns it off.
    const auto request = [&](const fs::path& source, const fs::path& cache, const std::string& launcher,
                             const std::optional<std::string>& unit_wrapper) {
        ObjectCacheRequest r;
        r.generated_directory = source;
        r.repo_root = VORNAK_DISTRIBUTION_DIR;
        r.nlohmann_include = VORNAK_JSON_INCLUDE_DIR;
        r.cache_root = cache;
        r.toolchain = {"/usr/bin/clang++-19", "/usr/bin/llvm-ar-19", "x86_64-unknown-linux-gnu",
                       "x86_64-linux-thinlto-release-v1", std::nullopt};
        // The dependency keeps one name while its path follows the source directory, so the name
        // does not tie a key to where the files lie.
        r.dependencies = {{"generated/kelvo_whole_aot_generated.h", source / "kelvo_whole_aot_generated.h"}};
        r.jobs = 3;
        r.compile_launcher = launcher;
        r.compile_wrapper = unit_wrapper;
        return r;
    };
    // Without a launcher the wrapper is not looked up: the variable names
    // none that exists.
    const ObjectCacheResult local = build_generated_cpp_archive(request(generated, directory / "local", "", std::nullopt));
    // Each of these four builds has a cache directory of its own, so none can take objects from
    // another and each must compile its units.
    const ObjectCacheResult moved = build_generated_cpp_archive(request(elsewhere, directory / "moved", "", ""));
    const ObjectCacheResult distributed =
        build_generated_cpp_archive(request(generated, directory / "distcc", VORNAK_DISTCC, wrapper.string()));
    const ObjectCacheResult plain = build_generated_cpp_archive(request(generated, directory / "plain", VORNAK_DISTCC, ""));
    for (const ObjectCacheResult* result : {&moved, &distributed, &plain}) {
        EXPECT_EQ(result->status, "built");
        // The three objects are the dispatch unit and the two shards. The equal keys below mean
        // that neither the generated directory nor the launcher nor the wrapper takes part in
        // them.
        EXPECT_EQ(result->objects_compiled, 3u);
        EXPECT_EQ(result->archive_cache_key, local.archive_cache_key);
        EXPECT_EQ(result->toolchain_identity_sha256, local.toolchain_identity_sha256);
    }

    // Every unit is compiled under its bare name, so the objects built here,
    // in another generated directory and through distccd with the wrapper
    // are the same bytes. Plain distcc has the server compile a preprocessed
    // temporary of its own, whose name the object records.
    const std::vector<fs::path> here = archive_objects(directory / "local", local.archive_cache_key);
    const std::vector<fs::path> there = archive_objects(directory / "moved", moved.archive_cache_key);
    const std::vector<fs::path> served = archive_objects(directory / "distcc", distributed.archive_cache_key);
    const std::vector<fs::path> unwrapped = archive_objects(directory / "plain", plain.archive_cache_key);
    // The order matters: entry i is compared with object i of each of the four archives.
    const std::vector<std::string> units = {"kelvo_whole_aot_dispatch.cpp", "kelvo_whole_aot_shard_000.cpp",
                                            "kelvo_whole_aot_shard_001.cpp"};
    ASSERT_EQ(here.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string object = testing::read_file(here[i]);
        // These four bytes open an LLVM bitcode file, so the cached objects are bitcode and
        // llvm-dis can read them.
        EXPECT_EQ(object.substr(0, 4), "BC\xC0\xDE");
        EXPECT_EQ(source_filename(here[i]), units[i]);
        // Comparing inside EXPECT_TRUE prints the path when the bytes differ, where EXPECT_EQ
        // would print two whole binary files.
        EXPECT_TRUE(testing::read_file(there[i]) == object) << there[i];
        EXPECT_TRUE(testing::read_file(served[i]) == object) << served[i];
        // The server was given this directory as TMPDIR, so a name that starts there shows the
        // object was compiled by this distccd from its own temporary file.
        EXPECT_TRUE(source_filename(unwrapped[i]).starts_with((directory / "server/distccd_").string()))
            << source_filename(unwrapped[i]);
    }
    // Each wrapped unit went to the server under its own name.
    const std::string log = testing::read_file(directory / "distccd.log");
    for (const std::string& unit : units) {
        EXPECT_NE(log.find(wrapper.string() + " " + unit + " on localhost completed ok"), std::string::npos) << unit;
    }

    // The distributed objects are the cache's own: reused through the
    // launcher, and validated and reused by a local build after one edit.
    const ObjectCacheResult again =
        build_generated_cpp_archive(request(generated, directory / "distcc", VORNAK_DISTCC, wrapper.string()));
    EXPECT_EQ(again.status, "reused");
    // The argument changes one of the three units. The local build into the distcc cache then
    // compiles that one and takes the two objects that the server made.
    testing::write_generated_directory(generated, testing::freestanding_units("2"), 2);
    const ObjectCacheResult edited = build_generated_cpp_archive(request(generated, directory / "distcc", "", ""));
    EXPECT_EQ(edited.objects_compiled, 1u);
    EXPECT_EQ(edited.objects_reused, 2u);

    // A launcher that cannot hand the compile on fails the build in its name.
    const ScopedVariables dead({{"DISTCC_HOSTS", "127.0.0.1:" + std::to_string(free_port()) + "/4"}});
    // The units must change once more. With nothing to compile, the archive would be reused and
    // the launcher would not run at all.
    testing::write_generated_directory(generated, testing::freestanding_units("3"), 2);
    const std::string message = refusal(
        [&] { build_generated_cpp_archive(request(generated, directory / "distcc", VORNAK_DISTCC, wrapper.string())); });
    // The text after distcc[ is a process number that varies between runs, so the message is
    // checked from its two ends.
    EXPECT_TRUE(message.starts_with("compiling kelvo_whole_aot_shard_000.cpp through " + std::string(VORNAK_DISTCC) +
                                    " failed with status 116: distcc["))
        << message;
    EXPECT_TRUE(message.ends_with("ERROR: failed to distribute and fallbacks are disabled")) << message;
}

}  // namespace
}  // namespace vornak::aot
