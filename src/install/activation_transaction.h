// Recoverable replacement of the files a publication changes. Every target is
// backed up into a journal directory before the work starts; when the work
// fails, or the process dies and a later transaction finds the journal, every
// target is put back exactly as it was. The installation lock serialises
// activations and lets readers see whether one was interrupted.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/cache_lock.h"

namespace vornak::install {

// ".vornak-activation/journal.json" in the installation directory; it exists
// only while an activation is pending.
std::filesystem::path journal_path(const std::filesystem::path& installation);

// Creates the installation directory if missing and takes the kernel lock on
// ".vornak-activation.lock" without waiting (held elsewhere: the lock's system
// error at once). Not re-entrant.
CacheLock installation_lock(const std::filesystem::path& installation);

// Runs the body with every target backed up and journalled, under the
// installation lock. A journal left by an earlier transaction with the same
// targets is restored first, and the temporaries its killed run left beside
// those targets are removed. If the body fails in any way, the targets are
// restored and the body's failure passes on (or the restore's failure, with
// the journal kept for the next transaction).
void activation_transaction(const std::filesystem::path& installation,
                            const std::vector<std::filesystem::path>& targets, const std::function<void()>& body);

}  // namespace vornak::install
