#pragma once

#include "common/result.hpp"
#include "unzip/staging.hpp"

namespace murvek {

// The one way new files reach an install folder, whatever brought them: every check first,
// then the staged data synced, the incomplete marker, the removals, the moves, the mode changes
// and the folders' syncs. The marker stays
// set: the caller clears it once the install is recorded. On failure before the marker nothing
// live has changed; after it, the folder stays marked. The staging folder is removed either way.
Status commit_install(Staging& staging, const StagedChanges& changes);

}  // namespace murvek
