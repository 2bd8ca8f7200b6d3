/*
 * Hands staged files to commit_staging with a hook that marks the target folder incomplete.
 */
#include "install/install_commit.hpp"

#include "install/install_folder.hpp"
#include "install/test_hooks.hpp"

namespace murvek {

Status commit_install(Staging& staging, const StagedChanges& changes) {
  CommitHooks hooks;
  const int folder = staging.target_fd.get();
  // Captures only the descriptor number, so `staging` must keep it open until this runs.
  hooks.before_changes = [folder] { return mark_incomplete_at(folder); };
  hooks.observer = install_observer();
  return commit_staging(staging, changes, hooks);
}

}  // namespace murvek
