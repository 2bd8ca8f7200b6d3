#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek {

// Sent when the game ends within the launch window with a failure; the payload is
// early_exit_text's.
inline constexpr const char* kGameStartFailedEvent = "game-start-failed";
// In the data folder: the last lines of standard error of a game that ended within the window.
inline constexpr const char* kGameStartLogName = "game-start.log";
// As long as the page shows "Spiel wird gestartet...".
inline constexpr std::chrono::milliseconds kLaunchWindow{3000};

// What a game that ended with `wait_status` reports to the player: "Spiel wurde sofort beendet
// (Status 127)" or "(Signal SIGSEGV)"; nothing for a game that ended with status 0.
std::optional<std::string> early_exit_text(int wait_status);

// Starts `program` with no arguments, the player's environment and descriptors and the
// launcher's working folder, and returns as soon as it runs. The failure is the system's error
// text for a start that did not happen. A thread of its own then watches the game for `window`:
// its standard error passes through to the launcher's own, and when the game ends within the
// window with a failure, the last lines of it go to kGameStartLogName in `app`'s data folder and
// kGameStartFailedEvent is sent. After the window the game is left alone: its exit is only
// collected, and its standard error still reaches the launcher's after the launcher ends.
Result<pid_t> start_game(const AppHandle& app, const std::string& program,
                         std::chrono::milliseconds window = kLaunchWindow);

}  // namespace murvek
