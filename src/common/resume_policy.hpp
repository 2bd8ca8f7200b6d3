#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"

// When a later request for part of a file may be put together with what earlier answers gave:
// the same version of the file (one validator), undecoded bytes, exactly the range asked for.
// The whole download's resume and the ranged fetch both decide by these.
namespace murvek {

// What names this version of the file across requests: a strong ETag (If-Range takes no weak
// one), else Last-Modified; empty when the answer has neither.
std::string resume_validator(const HttpHead& head);

// No content encoding, or "identity" in any case.
bool is_identity_encoding(std::string_view encoding);

// Why `head` is not bytes [begin, end) of the `file_size` bytes that `validator` names, or
// nothing when it is exactly those. For the log, never shown to the player.
std::optional<std::string> range_answer_problem(const HttpHead& head, std::uint64_t begin,
                                                std::uint64_t end, std::uint64_t file_size,
                                                const std::string& validator);

}  // namespace murvek
