#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace murvek {

// How long a leftover must have been left alone before it counts as abandoned.
inline constexpr std::chrono::minutes kLeftoverAge{10};

// Removes the regular files directly in `folder` whose names `ours` recognises, that belong to
// this user, that no writer holds locked (lock_while_writing) and that have not changed for
// `min_age`: what an interrupted run of ours left behind. Answers how many were removed.
int sweep_leftovers(const std::filesystem::path& folder,
                    const std::function<bool(std::string_view name)>& ours,
                    std::chrono::seconds min_age = kLeftoverAge);

// Marks a temporary file of ours as in use for as long as `fd` stays open.
void lock_while_writing(int fd);

}  // namespace murvek
