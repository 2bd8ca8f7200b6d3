#pragma once

#include <chrono>

#include "common/app_handle.hpp"
#include "host/command_table.hpp"

namespace murvek::host {

// How long after the start an early answer waits for the page's first call.
inline constexpr std::chrono::seconds kEarlyAnswerWindow{10};

// Runs every row that has an `early_inputs` once, right now and each on a thread of its own,
// while the window and the web view are still starting. The row's first call within `window`
// takes that answer (waiting for it while it is still out) instead of running the body; a later
// or second call, or one whose inputs have changed since, runs the body as before. The answer
// is the body's own, so a call cannot tell which of the two it got.
void start_early_answers(CommandTable& table, const AppHandle& app,
                         std::chrono::steady_clock::duration window = kEarlyAnswerWindow);

}  // namespace murvek::host
