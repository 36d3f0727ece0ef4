#include "assets/verified_download.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

#include "foundation/cache_lock.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/layout.h"
#include "foundation/paths.h"

namespace vornak::assets {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char INVALID_CONTRACT[] = "Invalid verified-download contract";
constexpr char SYMBOLIC_LINK[] = "Download cache must not be a symbolic link";
constexpr char TIME_LIMIT[] = "Download exceeded its time limit";
constexpr char INSECURE_REDIRECT[] = "Download redirected to an insecure URL";
constexpr char SIZE_OR_TIME_LIMIT[] = "Download exceeded its size or time limit";
constexpr char DIGEST_MISMATCH[] = "Download failed SHA-256 integrity verification";

// Longer budgets are indistinguishable from forever and would overflow the clock.
constexpr double LONGEST_BUDGET_SECONDS = 1e9;
// A chain of redirects longer than this is a loop.
constexpr long MAX_REDIRECTS = 30;

// A failure of Vornak's own checks that another attempt may mend: the time-out
// before an attempt and an incomplete body.
class RetryableFailure : public VornakError {
public:
    using VornakError::VornakError;
};

bool starts_with_https(std::string_view url) {
    return url.starts_with("https://");
}

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_contract(std::string_view url, const fs::path& destination, std::int64_t size, std::string_view sha256,
                    int attempts, double max_seconds) {
    const fs::path name = destination.filename();
    const bool valid = starts_with_https(url) && !name.empty() && name != "." && name != ".." && size > 0 &&
                       is_lower_hex_digest(sha256) && attempts >= 1 && attempts <= 3 &&
                       std::isfinite(max_seconds) && max_seconds > 0;
    if (!valid) {
        throw ValueError(INVALID_CONTRACT);
    }
}

void ensure_http_client() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        throw VornakError(std::string("Cannot start the HTTP client: ") + curl_easy_strerror(initialised));
    }
}

// ---- TLS -------------------------------------------------------------------

struct X509InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree>;

// The certificates of PEM text; other PEM blocks (keys, CRLs) are skipped.
CertificateStack read_certificates(const std::string& pem, int& count) {
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
    CertificateStack infos(source ? PEM_X509_INFO_read_bio(source.get(), nullptr, nullptr, nullptr) : nullptr);
    count = 0;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
            count += sk_X509_INFO_value(infos.get(), i)->x509 != nullptr ? 1 : 0;
        }
    }
    return infos;
}

// Called by libcurl once its TLS context trusts the system store: the
// package's roots are added beside them, never instead of them.
CURLcode add_package_roots(CURL*, void* ssl_context, void* user) {
    const auto& context = *static_cast<const DownloadSslContext*>(user);
    if (context.package_roots_pem.empty()) {
        return CURLE_OK;
    }
    int count = 0;
    CertificateStack infos = read_certificates(context.package_roots_pem, count);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (count == 0 || store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
        if (certificate != nullptr && X509_STORE_add_cert(store, certificate) != 1) {
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    return CURLE_OK;
}

// ---- the temporary file ----------------------------------------------------

std::string random_name_part() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(16, '0');
    for (char& c : text) {
        c = DIGITS[generator() % 16];
    }
    return text;
}

// The temporary files of one download are named ".{name}.{token}.partial"
// beside the destination, and owned by the kernel-owned lock on
// ".{name}.{token}.lock", which the download holds from start to end. A
// killed download's lock is free again, so the next download of the same
// destination removes what it left; a live download's files stay.
class DownloadClaim {
public:
    explicit DownloadClaim(const fs::path& destination)
        : directory_(destination.parent_path()), prefix_("." + destination.filename().string() + ".") {
        for (int tries = 0;; ++tries) {
            token_ = random_name_part();
            if (!path_exists(lock_path(token_))) {
                break;
            }
            if (tries == 99) {
                throw fs::filesystem_error("cannot create download lock", lock_path(token_),
                                           std::make_error_code(std::errc::file_exists));
            }
        }
        lock_ = acquire_cache_lock(lock_path(token_));
        remove_abandoned();
    }

    ~DownloadClaim() {
        std::error_code ignored;
        fs::remove(lock_path(token_), ignored);
    }

    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;

    fs::path partial_path() const { return partial_path(token_); }

private:
    fs::path lock_path(const std::string& token) const { return directory_ / (prefix_ + token + ".lock"); }
    fs::path partial_path(const std::string& token) const { return directory_ / (prefix_ + token + ".partial"); }

    // Temporary files whose owner is gone: those whose lock nobody holds, and
    // those without a lock (a download creates its lock before its partial
    // file and removes it after).
    void remove_abandoned() const {
        std::vector<std::string> tokens;
        std::error_code error;
        for (fs::directory_iterator entry(directory_, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            for (const std::string_view suffix : {std::string_view(".partial"), std::string_view(".lock")}) {
                if (name.size() > prefix_.size() + suffix.size() && name.starts_with(prefix_) &&
                    name.ends_with(suffix)) {
                    tokens.push_back(name.substr(prefix_.size(), name.size() - prefix_.size() - suffix.size()));
                }
            }
        }
        for (const std::string& token : tokens) {
            if (token == token_) {
                continue;
            }
            std::error_code ignored;
            if (!path_exists(lock_path(token))) {
                fs::remove(partial_path(token), ignored);
                continue;
            }
            try {
                CacheLock abandoned = acquire_cache_lock(lock_path(token));
                fs::remove(partial_path(token), ignored);
                fs::remove(lock_path(token), ignored);
            } catch (const std::system_error&) {
                // Held: a live download's files.
            } catch (const ValueError&) {
                // Not a lock of ours.
            }
        }
    }

    fs::path directory_;
    std::string prefix_;
    std::string token_;
    CacheLock lock_;
};

// The body of one attempt, created exclusively at the claim's partial path.
// Whatever happens, it is gone when the attempt ends unless it was renamed
// over the destination.
class PartialFile {
public:
    explicit PartialFile(const fs::path& path) : path_(path) {
        errno = 0;
#ifdef _WIN32
        file_ = _wfopen(path_.c_str(), L"wbx");
#else
        file_ = std::fopen(path_.c_str(), "wbxe");
#endif
        if (file_ == nullptr) {
            throw fs::filesystem_error("cannot create temporary file", path_,
                                       std::error_code(errno, std::generic_category()));
        }
    }

    ~PartialFile() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!renamed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(const std::vector<std::uint8_t>& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            throw fs::filesystem_error("cannot write file", path_, std::error_code(errno, std::generic_category()));
        }
    }

    // The data reaches stable storage before the rename gives it its name, so
    // a crash shows the old destination or the complete new one.
    void close() {
        bool synced = std::fflush(file_) == 0;
#ifdef _WIN32
        synced = synced && _commit(_fileno(file_)) == 0;
#else
        synced = synced && ::fsync(fileno(file_)) == 0;
#endif
        const int reason = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!synced || !closed) {
            throw fs::filesystem_error("cannot write file", path_,
                                       std::error_code(synced ? errno : reason, std::generic_category()));
        }
    }

    void rename_over(const fs::path& destination) {
        fs::rename(path_, destination);
        renamed_ = true;
    }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    bool renamed_ = false;
};

// ---- one attempt -----------------------------------------------------------

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw VornakError(std::string("The HTTP client cannot be configured: ") + curl_easy_strerror(code));
    }
}

std::string effective_url(CURL* handle) {
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
}

// The state of one attempt, shared with libcurl's body callback.
struct Transfer {
    Transfer(CURL* handle, const fs::path& partial_path, std::int64_t size, Clock::time_point deadline,
             const DownloadProgress& progress)
        : handle(handle), partial_path(partial_path), size(size), deadline(deadline), progress(progress) {}

    CURL* handle;
    const fs::path& partial_path;
    std::int64_t size;
    Clock::time_point deadline;
    const DownloadProgress& progress;

    std::optional<PartialFile> partial;
    Sha256 hash;
    std::int64_t count = 0;
    std::vector<std::uint8_t> block;
    std::exception_ptr failure;

    // The first bytes of the body mean the response is final: only now is its
    // URL known to be the last of the redirects, and the temporary needed.
    void receive(const char* data, std::size_t length) {
        if (!partial) {
            if (!starts_with_https(effective_url(handle))) {
                throw VornakError(INSECURE_REDIRECT);
            }
            partial.emplace(partial_path);
            block.reserve(DOWNLOAD_BLOCK_BYTES);
        }
        while (length > 0) {
            const std::size_t take = std::min(length, DOWNLOAD_BLOCK_BYTES - block.size());
            block.insert(block.end(), data, data + take);
            data += take;
            length -= take;
            // A block that passes the size ends the download at once; the rest
            // of it is never waited for.
            if (count + static_cast<std::int64_t>(block.size()) > size) {
                throw VornakError(SIZE_OR_TIME_LIMIT);
            }
            if (block.size() == DOWNLOAD_BLOCK_BYTES) {
                finish_block();
            }
        }
    }

    void finish_block() {
        count += static_cast<std::int64_t>(block.size());
        if (count > size || Clock::now() >= deadline) {
            throw VornakError(SIZE_OR_TIME_LIMIT);
        }
        hash.update(std::span<const std::uint8_t>(block));
        partial->write(block);
        block.clear();
        if (progress) {
            progress(count, size);
        }
    }
};

// libcurl must not see an exception; the first one is kept and the transfer
// stopped, and the attempt rethrows it.
std::size_t receive_body(char* data, std::size_t, std::size_t length, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        transfer.receive(data, length);
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}

bool is_retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Network and protocol failures: refused or reset connections, name
// resolution, TLS handshakes, time-outs and responses cut short.
bool is_retryable_transport(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
        return true;
    default:
        return false;
    }
}

long whole_milliseconds(Clock::duration duration) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    // long is 32 bits on Windows; about 24 days is more than any budget needs.
    return static_cast<long>(std::clamp<decltype(milliseconds)>(milliseconds, 1, std::numeric_limits<std::int32_t>::max()));
}

void configure(CURL* handle, std::string_view url, Clock::duration left, const DownloadSslContext& tls,
               Transfer& transfer, char* error_text) {
    const std::string url_text(url);
    set_option(handle, CURLOPT_URL, url_text.c_str());
    set_option(handle, CURLOPT_USERAGENT, std::string(DOWNLOAD_USER_AGENT).c_str());
    set_option(handle, CURLOPT_HTTPGET, 1L);
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_ERRORBUFFER, error_text);
    // HTTP error statuses fail the request before any body is taken.
    set_option(handle, CURLOPT_FAILONERROR, 1L);

    // Redirects are followed, but only to HTTPS; a plain-HTTP target is never
    // contacted and shows as the final URL.
    set_option(handle, CURLOPT_PROTOCOLS_STR, "https");
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set_option(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set_option(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);

    // Certificate and host name are always verified. The system store is
    // libcurl's default trust; the package's roots are added to it.
    set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    set_option(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
    // A fresh trust store for every attempt, never one cached by libcurl.
    set_option(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    set_option(handle, CURLOPT_SSL_CTX_FUNCTION, &add_package_roots);
    set_option(handle, CURLOPT_SSL_CTX_DATA, const_cast<DownloadSslContext*>(&tls));

    // 30 seconds to connect and between received bytes, never past the
    // deadline: the whole request ends at the deadline.
    const long left_ms = whole_milliseconds(left);
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(left_ms, DOWNLOAD_NETWORK_TIMEOUT_SECONDS * 1000L));
    set_option(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_option(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(DOWNLOAD_NETWORK_TIMEOUT_SECONDS));
    set_option(handle, CURLOPT_TIMEOUT_MS, left_ms);

    set_option(handle, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BLOCK_BYTES));
    set_option(handle, CURLOPT_WRITEFUNCTION, &receive_body);
    set_option(handle, CURLOPT_WRITEDATA, &transfer);
}

// One attempt, from the time check to the rename; the temporary never outlives it.
fs::path attempt_download(std::string_view url, const fs::path& destination, const fs::path& partial_path,
                          std::int64_t size, std::string_view sha256, const DownloadProgress& progress,
                          Clock::time_point deadline, const std::optional<fs::path>& package_ca_file) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        throw RetryableFailure(TIME_LIMIT);
    }

    const DownloadSslContext tls = download_ssl_context(package_ca_file);
    CurlHandle handle(curl_easy_init());
    if (!handle) {
        throw VornakError("Cannot start the HTTP client");
    }
    Transfer transfer(handle.get(), partial_path, size, deadline, progress);
    char error_text[CURL_ERROR_SIZE] = "";
    configure(handle.get(), url, left, tls, transfer, error_text);

    const CURLcode code = curl_easy_perform(handle.get());
    if (transfer.failure) {
        std::rethrow_exception(transfer.failure);
    }
    if (!starts_with_https(effective_url(handle.get()))) {
        throw VornakError(INSECURE_REDIRECT);
    }
    if (code != CURLE_OK) {
        const std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
            throw HttpClientError(message, is_retryable_status(status), status);
        }
        // The deadline passing while the body streams in is the time limit
        // of the body, not a network time-out.
        if (code == CURLE_OPERATION_TIMEDOUT && transfer.partial && Clock::now() >= deadline) {
            throw VornakError(SIZE_OR_TIME_LIMIT);
        }
        throw HttpClientError(message, is_retryable_transport(code));
    }

    if (!transfer.block.empty()) {
        transfer.finish_block();
    }
    if (transfer.partial) {
        transfer.partial->close();
    }
    if (transfer.count != size) {
        throw RetryableFailure("Incomplete download: received " + std::to_string(transfer.count) + " of " +
                               std::to_string(size) + " bytes");
    }
    if (transfer.hash.hex_digest() != sha256) {
        throw VornakError(DIGEST_MISMATCH);
    }
    transfer.partial->rename_over(destination);
    return destination;
}

// Network, file-system and protocol failures, the incomplete body and the
// transient HTTP statuses; nothing else is worth another attempt.
bool is_retryable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpClientError& error) {
        return error.retryable();
    } catch (const RetryableFailure&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

std::optional<fs::path> packaged_ca_file() {
    const fs::path file = installation_path(fs::path(PACKAGE_CA_FILE));
    std::error_code error;
    if (fs::is_regular_file(file, error)) {
        return file;
    }
    return std::nullopt;
}

DownloadSslContext download_ssl_context(const std::optional<fs::path>& package_ca_file) {
    DownloadSslContext context;
    if (!package_ca_file) {
        return context;
    }
    context.package_roots_pem = read_file_bytes(*package_ca_file);
    int count = 0;
    read_certificates(context.package_roots_pem, count);
    if (count == 0) {
        throw VornakError("CA certificate file holds no certificate: " +
                          quoted_value(package_ca_file->string()));
    }
    return context;
}

fs::path download_verified(std::string_view url, const fs::path& destination, std::int64_t size,
                           std::string_view sha256, const DownloadProgress& progress, const DownloadRetry& retry,
                           int attempts, double max_seconds, const std::optional<fs::path>& package_ca_file) {
    check_contract(url, destination, size, sha256, attempts, max_seconds);

    const fs::path expanded = expand_user(destination);
    const fs::path directory = expanded.has_parent_path() ? expanded.parent_path() : fs::path(".");
    fs::create_directories(directory);
    const fs::path target = resolve_path(directory) / expanded.filename();
    if (is_link_or_junction(target)) {
        throw VornakError(SYMBOLIC_LINK);
    }
    if (fs::is_directory(target)) {
        throw fs::filesystem_error("download destination is a directory", target,
                                   std::make_error_code(std::errc::is_a_directory));
    }

    const auto budget = std::chrono::duration<double>(std::min(max_seconds, LONGEST_BUDGET_SECONDS));
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);
    ensure_http_client();
    const DownloadClaim claim(target);

    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            return attempt_download(url, target, claim.partial_path(), size, sha256, progress, deadline,
                                    package_ca_file);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!is_retryable(failure) || attempt == attempts || Clock::now() >= deadline) {
            std::rethrow_exception(failure);
        }
        if (retry) {
            retry(attempt + 1, message_of(failure));
        }
        // One second after the first attempt, two after the second, but never
        // past the deadline.
        const Clock::duration wait = std::min<Clock::duration>(std::chrono::seconds(attempt),
                                                               std::max(Clock::duration::zero(), deadline - Clock::now()));
        std::this_thread::sleep_for(wait);
    }
}

}  // namespace vornak::assets
