// Feeds bytes to the RomFS fingerprint and the regional adaptation as an
// image file. An odd first byte takes the rest as the raw image; an even one
// builds a small valid image from the input and then overwrites metadata
// words with input bytes, which reaches the deep checks far more often.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors.h"
#include "inputs/regional_adaptation.h"
#include "inputs/romfs.h"
#include "support/qm_builder.h"
#include "support/romfs_builder.h"
#include "support/temporary_directory.h"

namespace {

using namespace vornak;

// Hands out the fuzz bytes in order and gives zeros once they run out, so callers need no length
// checks. It keeps only a pointer, so the data must outlive it.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Joins four bytes with the lowest first: 01 02 00 00 gives 0x0201.
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= std::uint32_t{byte()} << (8 * i);
        }
        return value;
    }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Spends the input in a fixed order: file count, one path and perhaps a length per file, layout
// flags, then overwrites until nothing is left. Returns an empty image when the builder refuses
// the tree.
std::string structured_image(Input& input) {
    static const char* const PATHS[] = {
        "message/us/us.qm", "message/us/a.bin", "misc/us/b", "misc/eu/c", "message/eu/d",
        "e", "f/g/h", "f/i", "menu/01_US_ENGLISH/menu_cursor00.ctxb", "j",
    };
    testing::RomfsDirectory root;
    const int files = input.byte() % 8;
    for (int i = 0; i < files; ++i) {
        const char* path = PATHS[input.byte() % std::size(PATHS)];
        if (std::string(path) == "message/us/us.qm") {
            testing::QmMessages messages{"jp", "en", "", "", "", "fr", "", "es", ""};
            root.add_file(path, testing::build_qm({messages, messages}).bytes);
        } else {
            root.add_file(path, std::string(input.byte(), 'p'));
        }
    }
    root.directory("misc/us");
    // The low four bits switch the layout options independently: 5 sets ivfc and reverse_records.
    const std::uint8_t flags = input.byte();
    testing::RomfsLayout layout{.ivfc = (flags & 1) != 0,
                                .empty_files_at_zero = (flags & 2) != 0,
                                .reverse_records = (flags & 4) != 0,
                                .reverse_payloads = (flags & 8) != 0};
    std::string image;
    try {
        image = testing::build_romfs(root, layout).bytes();
    } catch (const std::invalid_argument&) {
        return {};  // duplicate names the builder cannot place
    }
    // With ivfc the first 4096 bytes are spared from the overwrites.
    const std::size_t start = layout.ivfc ? 4096 : 0;
    const std::size_t metadata = image.size() - start;
    while (!input.done()) {
        // The operators apply from left to right: the drawn offset is reduced to the image, then
        // rounded down to a multiple of four. With metadata 4000, a draw of 4103 becomes 103 and
        // then 100.
        const std::size_t at = start + (std::size_t{input.byte()} | std::size_t{input.byte()} << 8) % metadata / 4 * 4;
        const std::uint32_t value = input.word();
        // The second bound matters when the image length is no multiple of four and the last word
        // is cut short.
        for (std::size_t i = 0; i < 4 && at + i < image.size(); ++i) {
            image[at + i] = static_cast<char>(value >> (8 * i));
        }
    }
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One directory serves all inputs of the process; romfs.bin is written anew for each.
    static testing::TemporaryDirectory dir;
    if (size == 0) {
        return 0;
    }
    Input input(data + 1, size - 1);
    const std::string image =
        data[0] % 2 == 1 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : structured_image(input);
    const auto path = dir / "romfs.bin";
    const auto output = dir / "out" / "romfs.bin";
    testing::write_file(path, image);
    try {
        // The first byte also sets this argument, from 1 to 3. A ValueError is an accepted
        // refusal, while other exceptions escape and count as a crash.
        inputs::fingerprint(path, 1 + data[0] % 3);
    } catch (const ValueError&) {
    }
    try {
        inputs::normalize_romfs(path, output);
        // Reached only when normalize_romfs returned, so it reads a finished output.
        inputs::fingerprint(output);
    } catch (const ValueError&) {
    }
    // Keeps one input's output from being seen by the next; remove_all accepts a missing
    // directory.
    std::filesystem::remove_all(dir / "out");
    return 0;
}
