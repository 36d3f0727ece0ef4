// Small Windows sysroots built by the tests: the six files a sysroot must
// hold (and one extra header), indexed by a manifest that a test may change
// before it is written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"
#include "support/temporary_directory.h"

namespace vornak::testing {

inline constexpr const char* FAKE_SYSROOT_SDK = "10.0.22621.0";

struct FakeSysroot {
    std::filesystem::path root;
    json manifest;

    explicit FakeSysroot(const std::filesystem::path& directory) : root(directory) {
        const std::string sdk = FAKE_SYSROOT_SDK;
        manifest = {{"format", "velmora_windows_sysroot_v1"},
                    {"sdk_version", sdk},
                    {"msvc_version", "14.38.33130"},
                    {"files", json::object()}};
        for (const std::string& path : std::vector<std::string>{
                 "msvc/include/vector", "msvc/lib/x64/libcmt.lib", "sdk/Include/" + sdk + "/ucrt/stdio.h",
                 "sdk/Lib/" + sdk + "/ucrt/x64/libucrt.lib", "sdk/Lib/" + sdk + "/um/x64/kernel32.lib",
                 "clang/include/stddef.h", "msvc/include/cstdint"}) {
            add(path, "contents of " + path);
        }
    }

    void add(const std::string& path, const std::string& bytes) {
        write_file(root / path, bytes);
        manifest["files"][path] = {{"bytes", bytes.size()}, {"sha256", sha256_bytes(bytes)}};
    }

    std::filesystem::path write() const {
        atomic_write_json(root / "sysroot.json", manifest);
        return root;
    }
};

}  // namespace vornak::testing
