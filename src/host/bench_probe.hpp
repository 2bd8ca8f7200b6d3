#pragma once

#include <webkit2/webkit2.h>

namespace murvek::host {

// Test builds only, and only when MURVEK_BENCH_PROBE is set: reports on standard error the
// wall-clock instants of DOMContentLoaded and of the page's first state, for bench/.
void attach_bench_probe(WebKitUserContentManager* content_manager);

}  // namespace murvek::host
