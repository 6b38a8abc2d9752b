// Temporaries a run writes beside their final names (a package, a kernel cache entry) and renames
// into place once whole. A run that is killed before the rename leaves its temporary behind, and
// nothing else would ever remove it, so later runs reclaim them; but a temporary of a run still
// writing must never be taken for one. Its writer therefore holds a lock on it (flock) from just
// after it is made until it is renamed or removed: a temporary nobody holds a lock on belongs to
// no live run, whatever its age.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vez_base {

// Takes the in-use lock on the temporary just made and opened as `fd`, waiting while a reclaimer
// holds it. False when the temporary was reclaimed before the lock was taken (it is gone: make
// another) or the lock could not be taken.
bool hold_temporary(int fd);

// Removes every entry of `folder` whose name `is_temporary` accepts, that is a file (or, with
// `folders`, a folder) of the user's own and not a link, and that no writer holds. Failures are
// not reported: what cannot be reclaimed now may be by a later run.
void reclaim_temporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_temporary,
                         bool folders);

// Whether `text` is `count` characters, each one of `alphabet`.
bool made_of(std::string_view text, std::size_t count, std::string_view alphabet);

}  // namespace vez_base
