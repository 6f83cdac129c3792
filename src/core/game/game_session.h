#pragma once

// The session file the game reads: "Vantrel/Saved/Auth/session.json" inside the install folder.
// Its member names and time format are an interface with the game.

#include <filesystem>
#include <optional>
#include <string>

#include "auth/auth_session.h"

namespace kestrane {

struct GameAuthCredentials {
    std::string refresh_token;
    std::optional<std::string> user_id;
};

// `install_dir` absent: the install folder of CONFIG.
std::filesystem::path game_auth_session_path(
    const std::optional<std::filesystem::path>& install_dir = std::nullopt);
// False, writing nothing, for a session without a refresh token. File-system failures throw.
bool write_game_auth_session(
    const AuthSession& session,
    const std::optional<std::filesystem::path>& install_dir = std::nullopt);
// Never fails: nothing when there is no usable file.
std::optional<GameAuthCredentials> read_game_auth_credentials(
    const std::optional<std::filesystem::path>& install_dir = std::nullopt);
// A missing file is fine; other failures throw.
void clear_game_auth_session(
    const std::optional<std::filesystem::path>& install_dir = std::nullopt);
void _protect_user_only(const std::filesystem::path& path);

// "%Y.%m.%d-%H.%M.%S" in local time.
std::string game_session_timestamp_now();

}  // namespace kestrane
