// The game-language preference: which languages the title's RomFS offers and
// which one the player chose, stored in the data root for the runtime.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/json.h"

namespace vornak::desktop {

inline constexpr const char* GAME_LANGUAGE_FORMAT = "velmora_game_language_v1";

// Checks a game-language document and gives it back unchanged.
const json& validate(const json& document);

// Asks the runtime which languages the RomFS image offers.
json discover(const std::filesystem::path& runtime, const std::filesystem::path& romfs);

// config/game_language.json in the data root.
std::filesystem::path config_path(const std::filesystem::path& data_root);

// Stores a freshly discovered document, keeping an earlier choice that the new
// document still offers.
void install(const std::filesystem::path& data_root, const json& detected);

// Changes the stored choice; an unavailable code changes nothing.
void select(const std::filesystem::path& data_root, std::string_view code);

}  // namespace vornak::desktop
