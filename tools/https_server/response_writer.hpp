#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "https_server/messages.hpp"

namespace murvek::test {

// Pauses for the given time; false when the server is stopping and the answer should end.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// Told the body bytes about to be written.
using Counter = std::function<void(std::uint64_t)>;

// Sends `res` as the answer to `req` on `ssl` and misbehaves exactly as `res` asks (declared
// lengths, pieces, stalls, cuts, trickles). Ends with the TLS close unless the answer is cut.
// With `keep_open`, a whole answer of true length leaves the connection open for the next
// request instead; the answer is true when it did.
bool write_response(SSL* ssl, const Request& req, Response res, const Sleeper& sleep_for,
                    const Counter& count = {}, bool keep_open = false);

}  // namespace murvek::test
