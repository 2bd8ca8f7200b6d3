#pragma once

#include "https_server/server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// The tests' side of the HTTPS server.
namespace murvek::test {

// A loopback port that nothing listens on (a socket bound there and closed again).
int closed_loopback_port();

// Trust exactly `server`'s CA for the file lookup and keep proxies out of the way.
void trust_test_ca(ScopedEnv& env, const HttpsServer& server);

}  // namespace murvek::test
