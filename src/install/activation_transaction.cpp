#include "install/activation_transaction.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef VORNAK_FAULT_INJECTION
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#endif

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "foundation/native_file.h"
#include "foundation/paths.h"
#include "install/fault_injection.h"

namespace vornak::install {

namespace fs = std::filesystem;

#ifdef VORNAK_FAULT_INJECTION
void activation_fault_point(const char* name) {
    static std::map<std::string, long> passages;
    const char* chosen = std::getenv("VORNAK_FAULT_POINT");
    if (chosen == nullptr || std::strcmp(chosen, name) != 0) {
        return;
    }
    const char* hit = std::getenv("VORNAK_FAULT_HIT");
    if (++passages[name] == (hit != nullptr ? std::atol(hit) : 1)) {
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 9);
#else
        std::raise(SIGKILL);
#endif
    }
}
#endif

namespace {

constexpr const char* LOCK_NAME = ".vornak-activation.lock";
constexpr const char* JOURNAL_DIRECTORY = ".vornak-activation";
constexpr const char* JOURNAL_NAME = "journal.json";
constexpr const char* JOURNAL_FORMAT = "velmora_activation_v1";
constexpr const char* TEMPORARY_PREFIX = ".activation-";
constexpr std::size_t TRANSACTION_ID_LENGTH = 16;

// A path as the journal stores it: UTF-8 text.
std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path backup_path(const fs::path& directory, std::size_t index) {
    return directory / (std::to_string(index) + ".bak");
}

// A directory's entries reach stable storage, so a renamed file or the
// journal survives a power cut as well as a killed process. Best effort:
// some file systems cannot sync a directory.
void sync_directory([[maybe_unused]] const fs::path& directory) {
#ifndef _WIN32
    int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
#endif
}

// A fresh transaction id: lower-case hexadecimal. Copy temporaries beside the
// targets carry it, so a recovery removes only what its own journal left.
std::string new_transaction_id() {
    std::random_device random;
    char text[TRANSACTION_ID_LENGTH + 1];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

bool is_transaction_id(const json& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == TRANSACTION_ID_LENGTH &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ".activation-{transaction id}-": what every copy temporary of a
// transaction begins with.
std::string temporary_prefix(const std::string& transaction) {
    return std::string(TEMPORARY_PREFIX) + transaction + "-";
}

// The temporary of a synced copy, removed unless it was renamed into place.
class CopyTemporary {
public:
    CopyTemporary(const fs::path& directory, const std::string& prefix) {
#ifdef _WIN32
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
            path_ = directory / (prefix + suffix);
            handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                return;
            }
            if (GetLastError() != ERROR_FILE_EXISTS || attempt == 99) {
                throw fs::filesystem_error("cannot create temporary file", path_, last_system_error());
            }
        }
#else
        std::string pattern = (directory / (prefix + "XXXXXX")).string();
        descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        path_ = pattern;
        if (descriptor_ < 0) {
            throw fs::filesystem_error("cannot create temporary file", path_, last_system_error());
        }
#endif
    }

    ~CopyTemporary() {
        close_file();
        if (!renamed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    CopyTemporary(const CopyTemporary&) = delete;
    CopyTemporary& operator=(const CopyTemporary&) = delete;

    // The copy keeps the source's permission bits.
    void take_permissions([[maybe_unused]] const fs::path& source) {
#ifndef _WIN32
        struct stat status {};
        if (::stat(source.c_str(), &status) != 0 || ::fchmod(descriptor_, status.st_mode & 07777) != 0) {
            throw fs::filesystem_error("cannot copy permissions", source, path_, last_system_error());
        }
#endif
    }

    void write(const char* data, std::size_t size) {
#ifdef _WIN32
        write_all(handle_, data, size, path_);
#else
        write_all(descriptor_, data, size, path_);
#endif
    }

    void sync() {
#ifdef _WIN32
        if (!FlushFileBuffers(handle_)) {
            throw fs::filesystem_error("cannot sync file", path_, last_system_error());
        }
#else
        if (::fsync(descriptor_) != 0) {
            throw fs::filesystem_error("cannot sync file", path_, last_system_error());
        }
#endif
        if (!close_file()) {
            throw fs::filesystem_error("cannot close file", path_, last_system_error());
        }
    }

    void rename_to(const fs::path& destination) {
#ifdef _WIN32
        if (!MoveFileExW(path_.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            throw fs::filesystem_error("cannot replace file", path_, destination, last_system_error());
        }
#else
        if (::rename(path_.c_str(), destination.c_str()) != 0) {
            throw fs::filesystem_error("cannot replace file", path_, destination, last_system_error());
        }
#endif
        renamed_ = true;
    }

private:
    bool close_file() {
        bool closed = true;
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            closed = CloseHandle(handle_) != 0;
            handle_ = INVALID_HANDLE_VALUE;
        }
#else
        if (descriptor_ >= 0) {
            closed = ::close(descriptor_) == 0;
            descriptor_ = -1;
        }
#endif
        return closed;
    }

    fs::path path_;
    bool renamed_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int descriptor_ = -1;
#endif
};

// Copies source over destination through a synced temporary beside it, so
// the destination holds either its old bytes or all the new ones. Gives the
// SHA-256 of the bytes copied, taken in the same pass.
std::string synced_copy(const fs::path& source, const fs::path& destination, const std::string& transaction) {
    const fs::path directory = destination.parent_path();
    fs::create_directories(directory);
    if (fs::is_directory(source)) {
        throw fs::filesystem_error("cannot copy file", source, std::make_error_code(std::errc::is_a_directory));
    }
    CopyTemporary temporary(directory, temporary_prefix(transaction));
    activation_fault_point("copy-temporary-created");
    temporary.take_permissions(source);

    std::ifstream input = open_input_file(source);
    Sha256 hash;
    const std::span<char> chunk = file_reading_piece(source);
    while (input) {
        input.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto count = static_cast<std::size_t>(input.gcount());
        hash.update(std::string_view(chunk.data(), count));
        temporary.write(chunk.data(), count);
    }
    if (input.bad()) {
        throw fs::filesystem_error("cannot read file", source, std::make_error_code(std::errc::io_error));
    }
    activation_fault_point("copy-written");

    temporary.sync();
    activation_fault_point("copy-synced");
    temporary.rename_to(destination);
    sync_directory(directory);
    activation_fault_point("copy-renamed");
    return hash.hex_digest();
}

// A killed backup copy leaves its temporary in the journal directory, and a
// killed journal write its own (".journal.json.{random}.tmp"). The directory
// belongs to this installation alone; only called under its lock.
void remove_journal_temporaries(const fs::path& journal_directory) {
    const std::string journal_temporary = std::string(".") + JOURNAL_NAME + ".";
    std::error_code error;
    for (fs::directory_iterator it(journal_directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if ((name.rfind(TEMPORARY_PREFIX, 0) == 0 || name.rfind(journal_temporary, 0) == 0) &&
            !it->is_directory(error)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Whether a file beside a target is a temporary that a killed process left:
// a copy of this journal's transaction (".activation-{id}-…"), or an atomic
// write of the target itself (".{name}.{random}.tmp"). Another installation
// may share a target's directory; its temporaries carry another id or name.
bool left_by_journal(const std::string& name, const std::string& target_name, const std::string& copy_prefix) {
    if (!copy_prefix.empty() && name.rfind(copy_prefix, 0) == 0) {
        return true;
    }
    const std::string head = "." + target_name + ".";
    const std::string tail = ".tmp";
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string random = name.substr(head.size(), name.size() - head.size() - tail.size());
    return random.find('.') == std::string::npos;
}

// Removes the temporaries that the journal's transaction, killed in its body
// or in a restore, left beside the targets.
void remove_target_temporaries(const std::vector<fs::path>& targets, const std::string& copy_prefix) {
    std::set<fs::path> directories;
    for (const fs::path& target : targets) {
        directories.insert(target.parent_path());
    }
    for (const fs::path& directory : directories) {
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const bool stray = std::any_of(targets.begin(), targets.end(), [&](const fs::path& target) {
                return target.parent_path() == directory &&
                       left_by_journal(name, target.filename().string(), copy_prefix);
            });
            if (stray && !it->is_directory(error)) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
}

// Puts every target back as the journal recorded it. Every check comes before
// any change; a target that already matches is left alone, so an interrupted
// restore can run again. Its copies carry the journal's transaction id (the
// given one for a journal that names none).
void restore(const fs::path& journal, const std::vector<fs::path>& targets, const std::string& transaction) {
    const fs::path directory = journal.parent_path();
    const json document = load_json_object(journal);
    const auto format = document.find("format");
    const auto entries = document.find("entries");
    if (format == document.end() || *format != JOURNAL_FORMAT || entries == document.end() || !entries->is_array() ||
        entries->size() != targets.size()) {
        throw ValueError("Invalid Vornak activation recovery journal");
    }

    std::vector<std::optional<std::string>> digests;
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const json& entry = (*entries)[index];
        const auto target = entry.is_object() ? entry.find("target") : entry.end();
        if (!entry.is_object() || target == entry.end() || !target->is_string() ||
            target->get<std::string>() != path_text(targets[index])) {
            throw ValueError("Pending activation targets differ; retry the original title installation");
        }
        const auto digest = entry.find("sha256");
        if (digest == entry.end() || digest->is_null()) {
            digests.emplace_back();
            continue;
        }
        const std::string backup_digest = sha256_file(backup_path(directory, index));
        if (!digest->is_string() || digest->get<std::string>() != backup_digest) {
            throw ValueError("Vornak activation backup is damaged");
        }
        digests.emplace_back(backup_digest);
    }
    activation_fault_point("restore-checked");

    const auto id = document.find("transaction");
    const bool identified = id != document.end() && is_transaction_id(*id);
    const std::string copies = identified ? id->get<std::string>() : transaction;
    remove_target_temporaries(targets, identified ? temporary_prefix(copies) : std::string());

    for (std::size_t index = 0; index < targets.size(); ++index) {
        const fs::path& target = targets[index];
        if (!digests[index]) {
            fs::remove(target);  // no error when it is already gone
        } else if (fs::symlink_status(target).type() != fs::file_type::regular ||
                   sha256_file(target) != *digests[index]) {
            synced_copy(backup_path(directory, index), target, copies);
        }
        activation_fault_point("restore-target-done");
    }
    fs::remove(journal);
    sync_directory(directory);
    activation_fault_point("restore-finished");
}

// While a journal exists its backups are all that can restore the targets,
// so they stay.
void remove_backups_unless_pending(const fs::path& journal, std::size_t count, bool ignore_errors) {
    std::error_code error;
    const bool pending = fs::exists(journal, error);
    if (pending || (error && ignore_errors)) {
        return;
    }
    if (error) {
        throw fs::filesystem_error("cannot check the activation journal", journal, error);
    }
    for (std::size_t index = 0; index < count; ++index) {
        const fs::path backup = backup_path(journal.parent_path(), index);
        if (ignore_errors) {
            fs::remove(backup, error);
        } else {
            fs::remove(backup);
        }
        activation_fault_point("backup-removed");
    }
}

}  // namespace

fs::path journal_path(const fs::path& installation) {
    return installation / JOURNAL_DIRECTORY / JOURNAL_NAME;
}

CacheLock installation_lock(const fs::path& installation) {
    fs::create_directories(installation);
    return acquire_cache_lock(installation / LOCK_NAME);
}

void activation_transaction(const fs::path& installation, const std::vector<fs::path>& targets,
                            const std::function<void()>& body) {
    // 1. Two names for one file would back it up twice and restore it from
    // whichever came last.
    std::vector<fs::path> resolved;
    std::set<fs::path> seen;
    for (const fs::path& target : targets) {
        resolved.push_back(resolve_path(target));
        if (!seen.insert(resolved.back()).second) {
            throw ValueError("Duplicate activation target");
        }
    }

    // 2. Held until the end of the scope.
    CacheLock lock = installation_lock(installation);
    activation_fault_point("lock-taken");

    const fs::path journal = journal_path(installation);
    const fs::path directory = journal.parent_path();
    const std::string transaction = new_transaction_id();
    try {
        // 3. An interrupted activation is undone before anything is backed up
        // again; if that fails, journal and backups stay for the next try.
        fs::create_directories(directory);
        remove_journal_temporaries(directory);
        if (fs::exists(journal)) {
            restore(journal, resolved, transaction);
        }
        activation_fault_point("recovered");

        // 4. Backups first; no target changes before the journal exists.
        json entries = json::array();
        for (std::size_t index = 0; index < resolved.size(); ++index) {
            json digest = nullptr;
            if (fs::exists(resolved[index])) {
                digest = synced_copy(resolved[index], backup_path(directory, index), transaction);
            }
            entries.push_back({{"target", path_text(resolved[index])}, {"sha256", digest}});
            activation_fault_point("target-backed-up");
        }

        // 5. Written atomically: the journal exists whole or not at all. It
        // names the transaction before any copy beside a target is made.
        atomic_write_json(journal, {{"format", JOURNAL_FORMAT}, {"entries", entries}, {"transaction", transaction}});
        sync_directory(directory);
        activation_fault_point("journal-written");

        // 6, 7. Any failure of the body, interruption included, is undone.
        try {
            body();
        } catch (...) {
            restore(journal, resolved, transaction);
            throw;
        }
        activation_fault_point("body-completed");

        // 8.
        fs::remove(journal);
        sync_directory(directory);
        activation_fault_point("journal-deleted");
    } catch (...) {
        // 9, on failure: the failure itself is what the caller must see.
        remove_backups_unless_pending(journal, resolved.size(), true);
        throw;
    }
    // 9.
    remove_backups_unless_pending(journal, resolved.size(), false);
    activation_fault_point("backups-removed");
}

}  // namespace vornak::install
