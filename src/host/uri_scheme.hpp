#pragma once

#include <webkit2/webkit2.h>

namespace murvek::host {

// Answers murvek://localhost/<path> from the embedded asset table.
void serve_page_request(WebKitURISchemeRequest* request, gpointer user_data);

}  // namespace murvek::host
