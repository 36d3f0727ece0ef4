/*
 * Runs verified downloads against an HTTPS server on the loopback address and checks the file left
 * behind, the callbacks made and the requests the server saw. The fixture owns a temporary
 * directory, the server with its CA file, a destination that already holds old content, and a body
 * with matching size and digest. A typical test first queues responses for a path, then downloads,
 * then compares the recorded calls and requests. The server's counters keep growing during a test
 * while the recorded calls can be reset, so tests with several cases subtract earlier counts.
 * After each test the fixture also checks that no temporary or lock file remains.
 */
#include "assets/verified_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <regex>
#include <thread>

#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "support/https_test_server.h"
#include "support/temporary_directory.h"

namespace vornak::assets {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::HttpsTestServer;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;
using Response = HttpsTestServer::Response;

// Progress is expected once per block of this size, plus once for a shorter last block.
constexpr std::int64_t MIB = 1048576;

// The first term alone repeats every 256 bytes, which would make all full mebibyte blocks
// identical and hide a swapped or repeated one. The slow second term tells them apart: byte 0 is
// 0, while byte 1048576 is 0 + 255 = 255. A shorter result is a prefix of a longer one.
std::string patterned_bytes(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    }
    return bytes;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What a download reported through its callbacks.
struct Calls {
    // Pairs of the bytes received so far, as a running total, and the size expected in the end.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Pairs of the number of the attempt about to start, so 2 at the lowest, and the message of
    // the attempt that just failed.
    std::vector<std::pair<int, std::string>> retries;

    // The returned function points at this object, which must therefore outlive the download and
    // stay where it is. Resetting with an assignment of empty braces is fine, since that clears
    // the lists in place.
    DownloadProgress on_progress() {
        return [this](std::int64_t received, std::int64_t expected) { progress.emplace_back(received, expected); };
    }
    DownloadRetry on_retry() {
        return [this](int attempt, const std::string& error) { retries.emplace_back(attempt, error); };
    }
};

class VerifiedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests go straight to the loopback server, never through a proxy.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Both spellings are set because HTTP clients differ in which one they read; the last
        // argument replaces a value inherited from the environment.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        write_file(destination, "previous archive");
    }

    // This walks the whole temporary directory, so a test that plants such files itself has to see
    // them gone before it ends.
    void TearDown() override {
        // No temporary file and no download lock outlives a download.
        for (const auto& entry : fs::recursive_directory_iterator(directory.path())) {
            EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
            EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
        }
    }

    // Covers the common call with the fixture's destination, callbacks and CA. Tests that need
    // another destination, CA or callback call download_verified directly.
    fs::path download(const std::string& url, std::int64_t size, const std::string& digest, int attempts = 3,
                      double max_seconds = 900) {
        return download_verified(url, destination, size, digest, calls.on_progress(), calls.on_retry(), attempts,
                                 max_seconds, ca_file);
    }

    // The message of the failure of action, which must be of type Error.
    template <typename Error>
    static std::string failure_of(const std::function<void()>& action) {
        // The expected type must be caught first, as it may itself derive from std::exception. The
        // other two outcomes return text in parentheses that matches no expected message, so one
        // string comparison checks both type and message and shows what happened instead.
        try {
            action();
        } catch (const Error& error) {
            return error.what();
        } catch (const std::exception& error) {
            return std::string("(other failure) ") + error.what();
        }
        return "(no failure)";
    }

    void expect_destination_unchanged() { EXPECT_EQ(read_file(destination), "previous archive"); }

    // Order matters here: members are initialised from top to bottom, and the paths, the server,
    // the digest and the size are each built from members above them. Destruction runs the other
    // way, so the server is gone before its directory.
    TemporaryDirectory directory;
    fs::path ca_file = directory / "package-ca.pem";
    HttpsTestServer server{ca_file};
    fs::path destination = directory / "downloads" / "archive.zip";
    // Two full blocks and a tail of 17 bytes, 2097169 in all, so that both full and partial blocks
    // are exercised.
    const std::string body = patterned_bytes(2 * MIB + 17);
    const std::string digest = sha256_bytes(body);
    const std::int64_t size = static_cast<std::int64_t>(body.size());
    Calls calls;
};

TEST_F(VerifiedDownload, ReplacesDestinationWithVerifiedFileBlockByBlock) {
    server.respond("/archive.zip", {{.body = body}});
    // Neither parent directory exists yet, so the download has to create them.
    const fs::path nested = directory / "new" / "deeper" / "archive.zip";

    const fs::path placed = download_verified(server.url("/archive.zip"), nested, size, digest,
                                              calls.on_progress(), calls.on_retry(), 3, 900, ca_file);
    EXPECT_EQ(placed, nested);
    EXPECT_EQ(read_file(nested), body);
    // Totals, not block lengths: 1048576, 2097152, then 2097169 for the 17-byte tail.
    const std::vector<std::pair<std::int64_t, std::int64_t>> blocks = {{MIB, size}, {2 * MIB, size}, {size, size}};
    EXPECT_EQ(calls.progress, blocks);
    EXPECT_TRUE(calls.retries.empty());

    // While the body streams in, it lives in a ".partial" file beside the
    // destination, which keeps its old content until the end.
    server.respond("/archive.zip", {{.body = body}});
    std::vector<std::string> seen;
    // The callback looks at the disk in the middle of the transfer. Its last run comes when all
    // bytes have arrived, and even then the old content must be in place, so the replacement has
    // to follow the final progress report.
    const auto watch = [&](std::int64_t, std::int64_t) {
        EXPECT_EQ(read_file(destination), "previous archive");
        for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
            if (entry.path().extension() == ".partial") {
                seen.push_back(entry.path().filename().string());
            }
        }
    };
    EXPECT_EQ(download_verified(server.url("/archive.zip"), destination, size, digest, watch, {}, 3, 900, ca_file),
              destination);
    EXPECT_EQ(read_file(destination), body);
    // One file, seen after each of the three blocks.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.archive\.zip\.[0-9a-f]{16}\.partial)"))) << seen[0];
    // The same name three times means one temporary file serves the whole body, rather than a new
    // one for each block.
    EXPECT_EQ(seen, std::vector<std::string>(3, seen[0]));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.at("user-agent"), "Velmora-Vornak");
    }
}

// Leftovers are planted in the destination's directory in several states, and one download must
// sort them out. A temporary file and its lock belong together through the 16 hexadecimal digits
// they share. What decides is whether the lock is held, not whether the lock file exists.
TEST_F(VerifiedDownload, RemovesWhatAKilledDownloadLeftButNotALiveOnesFiles) {
    const fs::path downloads = destination.parent_path();
    // A download killed before it had a lock, and one killed holding its
    // lock (the kernel dropped the lock with the process).
    write_file(downloads / ".archive.zip.0123456789abcdef.partial", "killed early");
    write_file(downloads / ".archive.zip.1111111111111111.partial", "killed");
    write_file(downloads / ".archive.zip.1111111111111111.lock", "");
    // A live download of the same destination holds its lock.
    write_file(downloads / ".archive.zip.2222222222222222.partial", "live");
    // The lock is held by the test's own process, so the download must find it taken even though
    // both run in the same process.
    CacheLock live = acquire_cache_lock(downloads / ".archive.zip.2222222222222222.lock");
    // Another destination's files are not this download's to judge.
    write_file(downloads / ".other.zip.3333333333333333.partial", "other");

    server.respond("/archive.zip", {{.body = body}});
    EXPECT_EQ(download(server.url("/archive.zip"), size, digest), destination);
    EXPECT_EQ(read_file(destination), body);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before comparing; a leading
    // dot sorts before letters.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".archive.zip.2222222222222222.lock",
                                              ".archive.zip.2222222222222222.partial",
                                              ".other.zip.3333333333333333.partial", "archive.zip"}));

    // Once the live download has ended, the next download takes its files.
    release_cache_lock(live);
    // Downloads of this destination leave the other file alone, so the test removes it itself;
    // otherwise the check in TearDown would report it.
    fs::remove(downloads / ".other.zip.3333333333333333.partial");
    server.respond("/archive.zip", {{.body = body}});
    EXPECT_EQ(download(server.url("/archive.zip"), size, digest), destination);
    EXPECT_FALSE(fs::exists(downloads / ".archive.zip.2222222222222222.partial"));
    EXPECT_FALSE(fs::exists(downloads / ".archive.zip.2222222222222222.lock"));
}

TEST_F(VerifiedDownload, FollowsRedirectsBetweenHttpsUrls) {
    // The location is a bare path, which has to be resolved against the URL that was asked for and
    // so stays on HTTPS.
    server.respond("/latest", {{.status = 302, .headers = {{"Location", "/files/archive.zip"}}}});
    server.respond("/files/archive.zip", {{.body = body}});

    EXPECT_EQ(download(server.url("/latest"), size, digest), destination);
    EXPECT_EQ(read_file(destination), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/files/archive.zip");
    EXPECT_EQ(requests[1].headers.at("user-agent"), "Velmora-Vornak");
}

TEST_F(VerifiedDownload, RetriesOnlyTransientStatusesAndKeepsDestinationWhenAllAttemptsFail) {
    struct Case {
        int status;
        bool retryable;
        int attempts;
    };
    // The refused statuses get two attempts, so that a wrong retry would show up as a second
    // request. 429 gets one, which shows that an error can be marked retryable with no attempt
    // left. 504 goes through a real retry.
    const Case cases[] = {{404, false, 2}, {403, false, 2}, {429, true, 1}, {504, true, 2}};
    std::size_t earlier_requests = 0;
    for (const auto& [status, retryable, attempts] : cases) {
        SCOPED_TRACE(status);
        const std::string path = "/status-" + std::to_string(status);
        // Two answers are queued even where one request is expected, so an unwanted second request
        // would meet the same status.
        server.respond(path, {{.status = status, .body = "no"}, {.status = status, .body = "no"}});
        calls = {};

        long reported = 0;
        std::string message;
        try {
            download(server.url(path), size, digest, attempts);
        } catch (const HttpClientError& error) {
            reported = error.status();
            message = error.what();
            EXPECT_EQ(error.retryable(), retryable);
        }
        EXPECT_EQ(reported, status);
        EXPECT_EQ(message, "The requested URL returned error: " + std::to_string(status));
        // The server counts over the whole test. The first three cases make one request each, so
        // 504 starts at 3, ends at 5 and is credited with 2.
        const std::size_t requests = server.requests().size() - earlier_requests;
        earlier_requests += requests;
        const int expected_attempts = retryable ? attempts : 1;
        EXPECT_EQ(requests, static_cast<std::size_t>(expected_attempts));
        // The failure of the last attempt is thrown and not passed to the callback, hence one
        // report fewer than there are attempts.
        ASSERT_EQ(calls.retries.size(), static_cast<std::size_t>(expected_attempts - 1));
        if (expected_attempts == 2) {
            EXPECT_EQ(calls.retries[0], std::make_pair(2, message));
        }
        expect_destination_unchanged();
    }
}

TEST_F(VerifiedDownload, ServiceUnavailableTwiceWaitsOneThenTwoSeconds) {
    server.respond("/archive.zip", {{.status = 503}, {.status = 503}, {.body = body}});

    EXPECT_EQ(download(server.url("/archive.zip"), size, digest), destination);
    EXPECT_EQ(read_file(destination), body);
    const std::string unavailable = "The requested URL returned error: 503";
    EXPECT_EQ(calls.retries, (std::vector<std::pair<int, std::string>>{{2, unavailable}, {3, unavailable}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The gaps are taken from the server's request times, so they include the wait and the time to
    // connect again. The first upper bound stays under two seconds, which tells the first wait
    // from the second.
    const double first_wait = seconds_between(requests[0].time, requests[1].time);
    const double second_wait = seconds_between(requests[1].time, requests[2].time);
    EXPECT_GE(first_wait, 1.0);
    EXPECT_LT(first_wait, 1.9);
    EXPECT_GE(second_wait, 2.0);
    // Well below the four seconds that one more doubling would give, with
    // room for a loaded machine.
    EXPECT_LT(second_wait, 3.5);
}

TEST_F(VerifiedDownload, RetriesBodyCutShortAndAcceptsLaterCompleteBody) {
    struct Case {
        const char* name;
        Response cut;
        std::string expected_retry_text;  // ours, or the HTTP client's own text
    };
    // The first body declares 2097169 bytes and stops after 1048584, leaving 1048585, which the
    // HTTP client notices itself. The second declares no length, so closing the connection is a
    // regular end, and comparing with the expected size is what reveals the loss.
    const Case cases[] = {
        {"connection dropped before the declared length",
         {.body = body, .cut_after = body.size() / 2},
         "transfer closed with 1048585 bytes remaining to read"},
        {"body ends early with the connection",
         {.body = body.substr(0, MIB), .content_length = false},
         "Incomplete download: received 1048576 of 2097169 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case has put the full body here; without this reset, a download that wrote
        // nothing would still pass the content check.
        write_file(destination, "previous archive");
        calls = {};
        server.respond("/archive.zip", {c.cut, {.body = body}});

        EXPECT_EQ(download(server.url("/archive.zip"), size, digest), destination);
        EXPECT_EQ(read_file(destination), body);
        ASSERT_EQ(calls.retries.size(), 1u);
        EXPECT_EQ(calls.retries[0].first, 2);
        EXPECT_EQ(calls.retries[0].second, c.expected_retry_text);
    }
}

TEST_F(VerifiedDownload, FailuresThatEndTheDownloadAtOnce) {
    const std::string oversized = patterned_bytes(32 * MIB);
    struct Case {
        const char* name;
        std::vector<Response> responses;
        std::int64_t size;
        std::string digest;
        std::string message;
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    };
    // The plain URL names this server's own TLS port, so a client that followed it would be
    // counted as a failed handshake.
    const std::string insecure = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
    // In the two oversized cases the digest fits the first bytes up to the expected size, so a
    // body merely cut to length would pass verification; the size check has to stop it. With a
    // limit of MIB + 100, the first block fits and is reported, and the next one goes over. With a
    // limit of 3, the first data is already too much, so nothing is reported. A wrong digest shows
    // only after the last block.
    const Case cases[] = {
        {"more bytes than the expected size",
         {{.body = oversized}},
         MIB + 100,
         sha256_bytes(oversized.substr(0, MIB + 100)),
         "Download exceeded its size or time limit",
         {{MIB, MIB + 100}}},
        {"more bytes than declared and expected, close-delimited",
         {{.body = oversized, .content_length = false}},
         3,
         sha256_bytes(oversized.substr(0, 3)),
         "Download exceeded its size or time limit",
         {}},
        {"digest mismatch",
         {{.body = body}},
         size,
         sha256_bytes("something else"),
         "Download failed SHA-256 integrity verification",
         {{MIB, size}, {2 * MIB, size}, {size, size}}},
        {"redirect to plain HTTP",
         {{.status = 302, .headers = {{"Location", insecure}}}},
         size,
         digest,
         "Download redirected to an insecure URL",
         {}},
    };
    std::size_t earlier_requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = {};
        server.respond("/archive.zip", c.responses);

        EXPECT_EQ(failure_of<VornakError>([&] { download(server.url("/archive.zip"), c.size, c.digest); }),
                  c.message);
        const auto requests = server.requests();
        // One request per case, although three attempts are allowed: repeating would not help
        // against any of these failures.
        EXPECT_EQ(requests.size() - earlier_requests, 1u);
        earlier_requests = requests.size();
        EXPECT_TRUE(calls.retries.empty());
        EXPECT_EQ(calls.progress, c.progress);
        expect_destination_unchanged();
    }
    // The plain-HTTP target was never contacted, not even as a failed handshake.
    EXPECT_EQ(server.failed_handshakes(), 0u);

    // The oversized bodies were abandoned, not read to their end.
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    // The server's count may lag behind the client, so the test polls for up to five seconds. One
    // entry is expected per case, the redirect included, and the size check below guards the
    // indexing.
    while (server.body_bytes_sent().size() < std::size(cases) && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::size_t> sent = server.body_bytes_sent();
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_LT(sent[0], oversized.size() / 2);
    EXPECT_LT(sent[1], oversized.size() / 2);
}

TEST_F(VerifiedDownload, TlsFailuresAreRetryableNetworkFailures) {
    const fs::path unrelated_ca = directory / "unrelated-ca.pem";
    testing::write_unrelated_ca(unrelated_ca);
    // This server's certificate is valid for another name, and its CA is the one trusted in the
    // third case, so the name is the sole thing wrong there.
    HttpsTestServer misnamed(directory / "misnamed-ca.pem", {"DNS:elsewhere.invalid"});
    struct Case {
        const char* name;
        const HttpsTestServer& server;
        std::optional<fs::path> package_ca;
        int attempts;
        // The host name is checked once the handshake is through; the client
        // then hangs up before asking anything.
        std::size_t refused_handshakes;
    };
    const Case cases[] = {
        {"certificate from a CA nobody trusts", server, unrelated_ca, 2, 2},
        {"only the system store", server, std::nullopt, 1, 1},
        {"certificate for another host name", misnamed, directory / "misnamed-ca.pem", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls = {};
        // The first two cases share a server whose count keeps growing: the first takes it from 0
        // to 2, the second from 2 to 3.
        const std::size_t handshakes_before = c.server.failed_handshakes();
        // This text lacks the word searched for below, so a download that succeeds by mistake
        // fails the test.
        std::string message = "(no failure)";
        try {
            download_verified(c.server.url("/archive.zip"), destination, size, digest, {}, calls.on_retry(),
                              c.attempts, 900, c.package_ca);
        } catch (const HttpClientError& error) {
            message = error.what();
            EXPECT_TRUE(error.retryable());
            // Status 0 means that no HTTP response was received, which sets these failures apart
            // from error statuses.
            EXPECT_EQ(error.status(), 0);
        }
        EXPECT_NE(message.find("certificate"), std::string::npos) << message;
        ASSERT_EQ(calls.retries.size(), static_cast<std::size_t>(c.attempts - 1));
        if (c.attempts == 2) {
            EXPECT_EQ(calls.retries[0], std::make_pair(2, message));
        }
        // The server notes a refused handshake after the client has given up.
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
        while (c.server.failed_handshakes() - handshakes_before < c.refused_handshakes && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(c.server.failed_handshakes() - handshakes_before, c.refused_handshakes);
        expect_destination_unchanged();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(misnamed.requests().empty());
}

TEST_F(VerifiedDownload, DeadlineReachedDuringRetryWaitEndsWithTimeLimit) {
    server.respond("/archive.zip", {{.status = 503}, {.status = 503}, {.status = 503}});

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(failure_of<VornakError>([&] { download(server.url("/archive.zip"), size, digest, 3, 2.5); }),
              "Download exceeded its time limit");
    const double elapsed = seconds_between(start, Clock::now());
    // One second after the first attempt, then only what is left of the
    // budget instead of two seconds; the third attempt finds none.
    EXPECT_GE(elapsed, 2.5);
    EXPECT_LT(elapsed, 3.4);
    EXPECT_EQ(server.requests().size(), 2u);
    // Two retries are announced but two requests are made in total: the third attempt is reported
    // before its wait, and the wait then uses up the time. The announcement is therefore no proof
    // that a request followed.
    ASSERT_EQ(calls.retries.size(), 2u);
    EXPECT_EQ(calls.retries[1].first, 3);
    expect_destination_unchanged();
}

TEST_F(VerifiedDownload, DeadlineReachedWhileReadingEndsWithoutRetry) {
    // Five bytes past the first block are sent before the stall. They do not fill a second block,
    // so a single progress report is expected.
    server.respond("/archive.zip", {{.body = body, .cut_after = MIB + 5, .stall = std::chrono::seconds(10)}});

    // The limit leaves a loaded machine time to connect and receive the
    // first mebibyte; the stall outlasts it by far.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(failure_of<VornakError>([&] { download(server.url("/archive.zip"), size, digest, 3, 3.0); }),
              "Download exceeded its size or time limit");
    // Ending well before the ten-second stall is over shows that the limit interrupts a blocked
    // read, rather than being checked when the next data arrives.
    EXPECT_LT(seconds_between(start, Clock::now()), 4.5);
    EXPECT_EQ(calls.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{MIB, size}}));
    EXPECT_TRUE(calls.retries.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    expect_destination_unchanged();
}

TEST_F(VerifiedDownload, RefusesBrokenContractBeforeTouchingAnything) {
    struct Arguments {
        std::string url;
        fs::path destination;
        std::int64_t size;
        std::string digest;
        int attempts = 3;
        double max_seconds = 900;
    };
    // A valid set of arguments from which each case spoils one field. The parent directory does
    // not exist, so its absence at the end shows that not even directories were created.
    const Arguments good{server.url("/archive.zip"), directory / "untouched" / "archive.zip", size, digest};
    std::string upper = digest;
    upper[0] = 'A';
    upper[1] = 'F';
    // Five characters are replaced to swap the scheme "https", and eight are dropped to remove it
    // with its separator. Appending an empty component leaves a trailing slash and thus a path
    // without a file name. Not-a-number needs its own case because each ordering comparison with
    // it is false, so a check for values at or below zero would let it through.
    const std::pair<const char*, std::function<void(Arguments&)>> cases[] = {
        {"plain HTTP", [](Arguments& a) { a.url.replace(0, 5, "http"); }},
        {"upper-case scheme", [](Arguments& a) { a.url.replace(0, 5, "HTTPS"); }},
        {"no scheme", [](Arguments& a) { a.url = a.url.substr(8); }},
        {"upper-case digest", [&](Arguments& a) { a.digest = upper; }},
        {"short digest", [](Arguments& a) { a.digest.pop_back(); }},
        {"long digest", [](Arguments& a) { a.digest += "0"; }},
        {"non-hexadecimal digest", [](Arguments& a) { a.digest[10] = 'g'; }},
        {"size 0", [](Arguments& a) { a.size = 0; }},
        {"negative size", [](Arguments& a) { a.size = -5; }},
        {"no attempt", [](Arguments& a) { a.attempts = 0; }},
        {"4 attempts", [](Arguments& a) { a.attempts = 4; }},
        {"no time", [](Arguments& a) { a.max_seconds = 0; }},
        {"negative time", [](Arguments& a) { a.max_seconds = -1; }},
        {"time not a number", [](Arguments& a) { a.max_seconds = std::nan(""); }},
        {"endless time", [](Arguments& a) { a.max_seconds = std::numeric_limits<double>::infinity(); }},
        {"directory as destination", [](Arguments& a) { a.destination /= ""; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from a fresh copy, so changes do not add up and the refusal is due to
        // the one field changed.
        Arguments arguments = good;
        change(arguments);
        EXPECT_EQ(failure_of<ValueError>([&] {
                      download_verified(arguments.url, arguments.destination, arguments.size, arguments.digest,
                                        calls.on_progress(), calls.on_retry(), arguments.attempts,
                                        arguments.max_seconds, ca_file);
                  }),
                  "Invalid verified-download contract");
    }
    EXPECT_FALSE(fs::exists(directory / "untouched"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.failed_handshakes(), 0u);
    EXPECT_TRUE(calls.progress.empty() && calls.retries.empty());
}

TEST_F(VerifiedDownload, RefusesSymbolicLinkDestinationBeforeConnecting) {
    server.respond("/archive.zip", {{.body = body}});
    const fs::path real = directory / "elsewhere" / "real.zip";
    write_file(real, "real file");
    // The dangling link matters because an ordinary existence check follows links and reports it
    // as absent; writing through it would create the target.
    const std::pair<const char*, fs::path> cases[] = {
        {"link to a file", real},
        {"dangling link", directory / "elsewhere" / "missing.zip"},
    };
    for (const auto& [name, target] : cases) {
        SCOPED_TRACE(name);
        // Removing works on the link itself, not on its target, so the second round leaves the
        // real file in place.
        fs::remove(destination);
        fs::create_symlink(target, destination);
        EXPECT_EQ(failure_of<VornakError>([&] { download(server.url("/archive.zip"), size, digest); }),
                  "Download cache must not be a symbolic link");
        // The link must survive as a link: it is neither replaced by a regular file nor deleted.
        EXPECT_TRUE(fs::is_symlink(destination));
    }
    EXPECT_EQ(read_file(real), "real file");
    EXPECT_FALSE(fs::exists(directory / "elsewhere" / "missing.zip"));
    EXPECT_TRUE(server.requests().empty());
    fs::remove(destination);
    write_file(destination, "previous archive");
}

// No server is needed, so this stands outside the fixture. It covers four inputs: no path gives
// empty roots, a certificate file is passed on unchanged, and a file without certificates and a
// missing file fail with different exception types.
TEST(DownloadSslContext, ReadsThePackageRootsOrNone) {
    TemporaryDirectory directory;
    EXPECT_TRUE(download_ssl_context(std::nullopt).package_roots_pem.empty());

    const fs::path authority = directory / "ca.pem";
    testing::write_unrelated_ca(authority);
    EXPECT_EQ(download_ssl_context(authority).package_roots_pem, read_file(authority));

    const fs::path garbage = directory / "garbage.pem";
    write_file(garbage, "not a certificate\n");
    try {
        download_ssl_context(garbage);
        // Reached if nothing was thrown. It records a failure without ending the test, so the
        // missing-file check still runs.
        ADD_FAILURE() << "a file without certificates was accepted";
    } catch (const VornakError& error) {
        EXPECT_NE(std::string(error.what()).find("holds no certificate"), std::string::npos) << error.what();
    }
    EXPECT_THROW(download_ssl_context(directory / "missing.pem"), fs::filesystem_error);
}

}  // namespace
}  // namespace vornak::assets
