// An HTTPS server on 127.0.0.1 for tests: a certificate from a throwaway CA,
// scripted HTTP/1.1 responses per path, and a record of what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornak::testing {

// Writes the PEM certificate of a new self-signed CA to `file` (one that
// signs nothing the server shows).
void write_unrelated_ca(const std::filesystem::path& file);

class HttpsTestServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Declares the body's length; without it the body ends with the connection.
        bool content_length = true;
        // Sends only this many body bytes, then drops the connection.
        std::optional<std::size_t> cut_after;
        // Waits this long before ending the connection (sooner when the server stops).
        std::chrono::milliseconds stall{0};
    };

    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::chrono::steady_clock::time_point time;
    };

    // The CA's certificate goes to ca_file. The server's certificate names
    // `names` ("IP:127.0.0.1", "DNS:localhost" by default).
    explicit HttpsTestServer(const std::filesystem::path& ca_file,
                             std::vector<std::string> names = {"IP:127.0.0.1", "DNS:localhost"});
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::string url(const std::string& path) const;
    int port() const { return port_; }

    // The answers to the next requests for path, in order; an unscripted
    // request gets 410.
    void respond(const std::string& path, std::vector<Response> responses);
    std::vector<Request> requests() const;
    // Connections that never completed a TLS handshake.
    std::size_t failed_handshakes() const { return failed_handshakes_; }
    // Body bytes the client took of each response finished so far, in order.
    std::vector<std::size_t> body_bytes_sent() const;

private:
    void serve();
    void handle(int connection);
    void wait_or_stop(std::chrono::milliseconds duration);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> failed_handshakes_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Response>> script_;
    std::vector<Request> requests_;
    std::vector<std::size_t> body_bytes_sent_;
    std::thread thread_;
};

}  // namespace vornak::testing
