// A bounded HTTPS download that makes a file appear at its destination only
// when its size and SHA-256 equal pinned values, and then in one atomic step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"

namespace vornak::assets {

// Sent as the User-Agent of every request.
inline constexpr std::string_view DOWNLOAD_USER_AGENT = "Velmora-Vornak";
// The body is counted, hashed and written in blocks of this size.
inline constexpr std::size_t DOWNLOAD_BLOCK_BYTES = 1048576;
// Connect and read time-out of one request, when the deadline is further away.
inline constexpr int DOWNLOAD_NETWORK_TIMEOUT_SECONDS = 30;
// Where a packaged build keeps its CA certificates, under the installation root.
inline constexpr std::string_view PACKAGE_CA_FILE = "vornak/ca-certificates.pem";

// Bytes received so far and the expected size; called after every block written.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t expected)>;
// The number of the next attempt and the failure that ended the last one;
// called before each new attempt.
using DownloadRetry = std::function<void(int next_attempt, const std::string& error)>;

// A network failure or HTTP error status, in the HTTP client's own words.
class HttpClientError : public VornakError {
public:
    HttpClientError(const std::string& message, bool retryable, long status = 0)
        : VornakError(message), retryable_(retryable), status_(status) {}
    // Whether another attempt may succeed (a network fault or a transient status).
    bool retryable() const { return retryable_; }
    // The HTTP status that failed the request, or 0 when there was none.
    long status() const { return status_; }

private:
    bool retryable_;
    long status_;
};

// The TLS configuration of one attempt. The server's certificate and host name
// are always verified; trusted are the operating system's store and, in
// addition, the CA certificates of the package.
struct DownloadSslContext {
    // PEM text of the package's CA certificates; empty when there are none.
    std::string package_roots_pem;
};

// The CA certificate file shipped with this package, when there is one.
std::optional<std::filesystem::path> packaged_ca_file();

// Reads the package's CA file anew. A file without a certificate fails.
DownloadSslContext download_ssl_context(const std::optional<std::filesystem::path>& package_ca_file);

// Downloads url to destination and returns the destination once the file there
// has exactly `size` bytes with the SHA-256 `sha256`. Up to `attempts` tries,
// all within `max_seconds`; the destination is either unchanged or complete.
std::filesystem::path download_verified(
    std::string_view url, const std::filesystem::path& destination, std::int64_t size, std::string_view sha256,
    const DownloadProgress& progress = {}, const DownloadRetry& retry = {}, int attempts = 3,
    double max_seconds = 900,
    const std::optional<std::filesystem::path>& package_ca_file = packaged_ca_file());

}  // namespace vornak::assets
