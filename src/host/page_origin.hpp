#pragma once

#include <string_view>

namespace murvek::host {

// The scheme and host that serve the embedded page (uri_scheme.cpp answers no other host).
inline constexpr const char* kPageScheme = "murvek";
inline constexpr const char* kPageHost = "localhost";

// The page's address. Everything under it is the launcher's own content: the window stays on it,
// the user scripts go into it, and only it reaches the built-ins.
inline constexpr const char* kPageAddress = "murvek://localhost/";

constexpr bool page_address_is_scheme_and_host() {
  std::string_view address(kPageAddress), scheme(kPageScheme), host(kPageHost);
  if (!address.starts_with(scheme)) return false;
  address.remove_prefix(scheme.size());
  if (!address.starts_with("://")) return false;
  address.remove_prefix(3);
  return address.starts_with(host) && address.substr(host.size()) == "/";
}
static_assert(page_address_is_scheme_and_host());

inline bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(kPageAddress);
}

}  // namespace murvek::host
