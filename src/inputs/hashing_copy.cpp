#include "inputs/hashing_copy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "foundation/digest.h"
#include "inputs/cartridge.h"

namespace vornak::inputs {

namespace fs = std::filesystem;

namespace {

const char* const ENDED = "the ROM ended while extracting RomFS";

// Reading, hashing and writing run on three threads over a small ring of
// buffers, so the copy costs little more than the slowest of the three.
// read_piece must fill its buffer or throw.
std::string copy_through_buffers(std::uint64_t size,
                                 const std::function<void(std::uint64_t, std::span<std::uint8_t>)>& read_piece,
                                 const std::function<void(std::span<const std::uint8_t>)>& write_piece) {
    constexpr std::size_t SLOTS = 4;
    const std::uint64_t pieces = (size + COPY_CHUNK_SIZE - 1) / COPY_CHUNK_SIZE;
    const std::size_t slot_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, COPY_CHUNK_SIZE));
    std::array<std::vector<std::uint8_t>, SLOTS> slots;
    for (auto& slot : slots) {
        slot.resize(slot_size);
    }
    auto piece_of = [&](std::uint64_t i) {
        const std::uint64_t start = i * COPY_CHUNK_SIZE;
        return std::span<std::uint8_t>(slots[i % SLOTS].data(),
                                       static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK_SIZE, size - start)));
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t read_count = 0;
    std::uint64_t hashed_count = 0;
    std::uint64_t written_count = 0;
    bool stopping = false;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr error) {
        std::lock_guard lock(mutex);
        if (!failure) {
            failure = error;
        }
        stopping = true;
        changed.notify_all();
    };

    Sha256 hash;
    std::thread reader([&] {
        try {
            for (std::uint64_t i = 0; i < pieces; ++i) {
                {
                    // A slot is reused only once its last piece is hashed and written.
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stopping || i < std::min(hashed_count, written_count) + SLOTS; });
                    if (stopping) {
                        return;
                    }
                }
                read_piece(i * COPY_CHUNK_SIZE, piece_of(i));
                std::lock_guard lock(mutex);
                read_count = i + 1;
                changed.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });
    std::thread hasher([&] {
        try {
            for (std::uint64_t i = 0; i < pieces; ++i) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stopping || i < read_count; });
                    if (stopping) {
                        return;
                    }
                }
                hash.update(piece_of(i));
                std::lock_guard lock(mutex);
                hashed_count = i + 1;
                changed.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });

    try {
        for (std::uint64_t i = 0; i < pieces; ++i) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || i < read_count; });
                if (stopping) {
                    break;
                }
            }
            write_piece(piece_of(i));
            std::lock_guard lock(mutex);
            written_count = i + 1;
            changed.notify_all();
        }
    } catch (...) {
        fail(std::current_exception());
    }
    reader.join();
    hasher.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return hash.hex_digest();
}

#ifdef __linux__
// Copies size bytes from offset of the input to the start of the output
// inside the kernel, never through this process's memory, on a thread of its
// own, while this thread reads back and hashes each piece of the output as
// soon as it is there. Hashing is the slower of the two, so it runs
// without pause and the copy costs little beyond it; and the digest is taken
// of the bytes that were written. Gives nothing, having written nothing,
// when the kernel cannot copy between the two files (another file system on
// an older kernel, or one that refuses).
std::optional<std::string> copy_in_kernel(int input, std::uint64_t offset, std::uint64_t size, int output,
                                          const fs::path& target) {
    // The copy is read back with pread rather than through a mapping here:
    // the kernel reads through its own mapping of memory in large pages,
    // while 4 KiB pages mapped here cost an address translation each (most
    // of all in a virtual machine); the piece is then hashed from the cache.
    struct ReadBack {
        int descriptor;
        ~ReadBack() {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    } const written{::open(target.c_str(), O_RDONLY | O_CLOEXEC)};
    if (written.descriptor < 0) {
        throw fs::filesystem_error("cannot open file", target, last_system_error());
    }
    const auto copy_piece = [&](std::uint64_t done) -> std::uint64_t {
        for (;;) {
            loff_t from = static_cast<loff_t>(offset + done);
            loff_t to = static_cast<loff_t>(done);
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, COPY_CHUNK_SIZE));
            const ssize_t copied = ::copy_file_range(input, &from, output, &to, piece, 0);
            if (copied > 0) {
                return static_cast<std::uint64_t>(copied);
            }
            if (copied == 0) {
                throw CtrRomError(ENDED);
            }
            if (errno != EINTR) {
                throw fs::filesystem_error("cannot copy into file", target, last_system_error());
            }
        }
    };
    std::uint64_t first = 0;
    try {
        first = copy_piece(0);
    } catch (const fs::filesystem_error& error) {
        const int code = error.code().value();
        if (code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
            return std::nullopt;
        }
        throw;
    }
    // Write-back starts behind the copy, so publication's sync finds the
    // bytes already on their way to storage.
    start_write_back(output, 0, first);

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, COPY_CHUNK_SIZE)));
    Sha256 hash;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t copied = first;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread copier([&] {
        try {
            for (std::uint64_t done = first; done < size;) {
                {
                    std::lock_guard lock(mutex);
                    if (stopping) {
                        return;
                    }
                }
                const std::uint64_t piece = copy_piece(done);
                start_write_back(output, done, piece);
                done += piece;
                std::lock_guard lock(mutex);
                copied = done;
                changed.notify_one();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            failure = std::current_exception();
            stopping = true;
            changed.notify_one();
        }
    });

    try {
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t end = std::min<std::uint64_t>(size, done + COPY_CHUNK_SIZE);
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || copied >= end; });
                if (stopping) {
                    break;
                }
            }
            const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(end - done));
            if (read_at(written.descriptor, done, piece.data(), piece.size(), target) != piece.size()) {
                throw fs::filesystem_error("cannot read file", target, std::make_error_code(std::errc::io_error));
            }
            hash.update(piece);
            done = end;
        }
    } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) {
            failure = std::current_exception();
        }
        stopping = true;
    }
    copier.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return hash.hex_digest();
}
#endif

}  // namespace

std::size_t read_at(NativeHandle handle, std::uint64_t offset, void* data, std::size_t length, const fs::path& path) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < length) {
#ifdef _WIN32
        OVERLAPPED position{};
        const std::uint64_t at = offset + done;
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = length - done;
        const DWORD piece = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD count = 0;
        if (!ReadFile(handle, bytes + done, piece, &count, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            throw fs::filesystem_error("cannot read file", path, last_system_error());
        }
#else
        const ssize_t count = ::pread(handle, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot read file", path, last_system_error());
        }
#endif
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

std::string copy_hashing(NativeHandle source, const fs::path& source_path, std::uint64_t offset, std::uint64_t size,
                         NativeHandle target, const fs::path& target_path, CopyRoute route) {
#ifdef __linux__
    if (route == CopyRoute::FASTEST && size > 0) {
        if (auto digest = copy_in_kernel(source, offset, size, target, target_path)) {
            return *digest;
        }
    }
#else
    (void)route;
#endif
    return copy_through_buffers(
        size,
        [&](std::uint64_t position, std::span<std::uint8_t> buffer) {
            if (read_at(source, offset + position, buffer.data(), buffer.size(), source_path) != buffer.size()) {
                throw CtrRomError(ENDED);
            }
        },
        [&, written = std::uint64_t{0}](std::span<const std::uint8_t> piece) mutable {
            write_all(target, piece.data(), piece.size(), target_path);
            start_write_back(target, written, piece.size());
            written += piece.size();
        });
}

}  // namespace vornak::inputs
