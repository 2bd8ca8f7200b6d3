#pragma once

#include <string>

namespace murvek::host {

// Main world, before the page's own script: the global bridge object `window.murvek`.
extern const char* const kBridgeScript;

// Isolated world: carries calls from the page to the native message handler and back.
extern const char* const kBridgeRelayScript;

// Main world: link handling of the opener and shell services.
const std::string& link_script();

// Name of the isolated script world and of the message handler inside it.
inline constexpr const char* kBridgeWorld = "murvek-bridge";
inline constexpr const char* kBridgeHandler = "murvek";

}  // namespace murvek::host
