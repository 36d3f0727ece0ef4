/*
 * Runs a scripted HTTPS endpoint inside the test process. Construction makes a CA and a server
 * certificate in memory, writes only the CA certificate to disk, binds a loopback port and then
 * starts one thread that takes connections one at a time. For each connection that thread does the
 * handshake, reads a request head, takes the next scripted answer for its path and writes it back.
 * The script and the two logs are shared with the test's threads under one mutex, while the stop
 * flag and the handshake counter are atomic.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test TLS setup failed: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

// The value uses OpenSSL's configuration syntax. The context carries both certificates because
// "hash" is computed from the subject's public key and "keyid" is read from the issuer, so both
// must be filled in before this is called.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores its own copy, so this one is freed here, before the check can throw.
    X509_EXTENSION_free(extension);
    check(added, "extension");
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
Certificate new_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                            const std::vector<std::string>& names) {
    Certificate certificate(X509_new(), &X509_free);
    X509* raw = certificate.get();
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
    // Version 2 means X.509 v3, which extensions require. The shift clears the serial's top bit,
    // keeping it below 2^63. Validity runs from an hour ago, which tolerates small clock
    // differences, to a day ahead.
    check(X509_set_version(raw, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(raw), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(raw), 86400) != nullptr && X509_set_pubkey(raw, key) == 1,
          "certificate fields");
    X509_NAME* subject = X509_get_subject_name(raw);
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
    // A self-signed certificate acts as its own issuer, so the name and the extensions below take
    // the same path in both cases.
    X509* signer = issuer != nullptr ? issuer : raw;
    check(X509_set_issuer_name(raw, X509_get_subject_name(signer)) == 1, "issuer");
    // The subject key identifier goes on every certificate, CA included, because the authority key
    // identifier of a server certificate is copied from its issuer's.
    add_extension(raw, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string alternative;
        for (const std::string& name : names) {
            alternative += (alternative.empty() ? "" : ",") + name;
        }
        add_extension(raw, signer, NID_basic_constraints, "CA:FALSE");
        add_extension(raw, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(raw, signer, NID_ext_key_usage, "serverAuth");
        add_extension(raw, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(raw, signer, NID_subject_alt_name, alternative);
    }
    // Signing comes last because the signature covers every field and extension set above.
    check(X509_sign(raw, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

void write_certificate(const fs::path& file, X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
    check(memory && PEM_write_bio_X509(memory.get(), certificate) == 1, "PEM");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so memory has to outlive the write below.
    const long length = BIO_get_mem_data(memory.get(), &data);
    std::ofstream(file, std::ios::binary).write(data, length);
}

// A status not listed still gets a valid status line: 418 gives "HTTP/1.1 418 Status".
const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// How many bytes went out before the client hung up.
std::size_t write_all(SSL* ssl, const char* data, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        // Pieces of at most 65536 bytes keep the length within SSL_write's int. A body of 150000
        // bytes goes out as 65536, 65536 and 18928. A failed piece adds nothing to the count, and
        // an empty body never reaches SSL_write.
        const int piece = static_cast<int>(std::min<std::size_t>(length - sent, 1 << 16));
        const int written = SSL_write(ssl, data + sent, piece);
        if (written <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(written);
    }
    return sent;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

struct HttpsTestServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

void write_unrelated_ca(const fs::path& file) {
    // The key is dropped on return, so nothing can be signed by this CA afterwards.
    Key key = new_key();
    Certificate authority = new_certificate("Unrelated Test CA", key.get(), nullptr, nullptr, {});
    write_certificate(file, authority.get());
}

HttpsTestServer::HttpsTestServer(const fs::path& ca_file, std::vector<std::string> names) : tls_(new Tls) {
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    Key authority_key = new_key();
    Certificate authority = new_certificate("Vornak Test CA", authority_key.get(), nullptr, nullptr, {});
    write_certificate(ca_file, authority.get());
    Key server_key = new_key();
    Certificate server =
        new_certificate("127.0.0.1", server_key.get(), authority.get(), authority_key.get(), names);

    // The context takes its own references to the certificate and key, so the local owners may go
    // away. The CA certificate is not added to it; a client has to get that from ca_file.
    tls_->context = SSL_CTX_new(TLS_server_method());
    check(tls_->context != nullptr && SSL_CTX_use_certificate(tls_->context, server.get()) == 1 &&
              SSL_CTX_use_PrivateKey(tls_->context, server_key.get()) == 1,
          "server context");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side. getsockname then
    // reads back the chosen one for url() and port().
    address.sin_port = 0;
    socklen_t length = sizeof address;
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 16) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // The thread starts last because it uses the TLS context and listener at once.
    thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
    // The flag must be set before the join, or serve() would never return. The listener is closed
    // only after the join, since the thread polls it until then.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

std::string HttpsTestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::respond(const std::string& path, std::vector<Response> responses) {
    std::lock_guard lock(mutex_);
    // Answers are appended, so repeated calls for one path extend its queue and do not replace it.
    auto& queue = script_[path];
    queue.insert(queue.end(), responses.begin(), responses.end());
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::size_t> HttpsTestServer::body_bytes_sent() const {
    std::lock_guard lock(mutex_);
    return body_bytes_sent_;
}

void HttpsTestServer::serve() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 20 ms limit bounds how long an idle server takes to notice the stop flag. A timeout
        // or an error just goes round to that test again.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        handle(connection);
        ::close(connection);
    }
}

// Sleeps in 10 ms steps so that a long stall cannot hold up the destructor. A zero duration
// returns at once.
void HttpsTestServer::wait_or_stop(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HttpsTestServer::handle(int connection) {
    // Limits each blocking socket read or write to five seconds, so a silent client cannot block
    // the only serving thread for good.
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->context), &SSL_free);
    SSL_set_fd(ssl.get(), connection);
    if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        ++failed_handshakes_;
        return;
    }

    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, or until 64 KiB has arrived. A client that
    // closes or times out earlier leaves no entry in either log.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int received = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (received <= 0) {
            ERR_clear_error();
            return;
        }
        head.append(buffer, static_cast<std::size_t>(received));
    }

    Request request;
    request.time = std::chrono::steady_clock::now();
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from
    // index 4. A query string stays part of the path and so of the script key.
    request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
    // Stops at the blank line, where the next CRLF is found exactly at start.
    for (std::size_t start = line_end + 2; (line_end = head.find("\r\n", start)) != start; start = line_end + 2) {
        const std::string line = head.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            request.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }

    Response response{.status = 410, .body = "unscripted"};
    {
        // The request is logged before any reply goes out, so a client holding its answer can
        // already find it in requests(). The lock ends before the network writes, leaving the test
        // free to call in during a stall.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto& queue = script_[request.path];
        if (!queue.empty()) {
            response = queue.front();
            queue.pop_front();
        }
    }

    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) + "\r\n";
    if (response.content_length) {
        reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        reply += name + ": " + value + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    // With a 100-byte body and cut_after 40, the head still declares 100 but 40 are sent. A
    // cut_after beyond the body sends it whole, yet close-notify is still skipped below.
    const std::size_t body_bytes = std::min(response.body.size(), response.cut_after.value_or(response.body.size()));
    const bool head_sent = write_all(ssl.get(), reply.data(), reply.size()) == reply.size();
    const std::size_t body_sent = head_sent ? write_all(ssl.get(), response.body.data(), body_bytes) : 0;
    const bool sent = head_sent && body_sent == body_bytes;
    wait_or_stop(response.stall);
    // A body cut short ends without TLS close-notify, like a dropped connection.
    if (sent && !response.cut_after) {
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    // The count is added after the stall and shutdown, so a client may have the full body before
    // its entry appears.
    std::lock_guard lock(mutex_);
    body_bytes_sent_.push_back(body_sent);
}

}  // namespace vornak::testing
