#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murvek::host {

// Arguments nested deeper than this are refused before a value is built: copying or freeing a
// deeper value would run out of stack.
inline constexpr int kMaxArgumentDepth = 64;

// One call as the page's bridge object sends it: "{id}\n{name as JSON}\n{arguments as JSON}".
// The id stands on its own line so that a call whose text cannot be read is still answered.
struct BridgeCall {
  std::optional<std::uint64_t> id;  // nothing: not from the bridge object, nobody to answer
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> error;  // the German rejection when the call cannot run
};

BridgeCall parse_bridge_call(std::string_view text);

}  // namespace murvek::host
