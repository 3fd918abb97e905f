#pragma once
// Directories the viewer made, opened at their making (runtime::fs::HeldDir) and from then on
// known by their identity (runtime::fs::MadeDir): a clean-up may remove one while the viewer
// serves (a tmpfiles rule, a user's rm -rf), and someone else may put anything at its path in a
// shared temporary directory. What the viewer does in one goes through a descriptor of that very
// directory, and whether it is still there is told by its identity: its numbers where the file
// system keeps them, else the owner and mode it showed at its making and a mark the viewer wrote
// into it. Never by the owner or mode the viewer asked for, which some file systems (vfat, CIFS,
// NFS mapping owners) do not show.
// Blocking (a few system calls); any thread.
#include <filesystem>
#include <memory>

#include "runtime/fs/held_dir.hpp"
#include "runtime/fs/made_dir.hpp"

namespace korvex::log::commands {

using runtime::fs::HeldDir;

// A new private temporary directory (make_private_temp_dir), held: no link at its name is
// followed. OSError when it cannot be made.
std::shared_ptr<const HeldDir> make_held_private_dir();

// A private directory made again after it was removed: at `path` when mkdir(path, 0700) succeeds,
// or when what is there is a real directory (no link) of this user with no group or other access;
// else a new one of make_held_private_dir(), since the name may have been taken by someone else.
// OSError when none can be made.
std::shared_ptr<const HeldDir> remake_private_dir(const std::filesystem::path& path);

// A named extraction directory (`unzip_dir` / the zip file's stem): made (mode 0777 less the
// umask) when missing, taken as it is when a directory (links followed: the user may have made
// one) is there; held. OSError otherwise, FileNotFoundError when its parent is missing.
std::shared_ptr<const HeldDir> make_named_dir(const std::filesystem::path& path);

// Removes a directory the viewer made, with what is in it, when `made` is still at its path (also
// once a clean-up removed its mark); what stands there otherwise is someone else's (another
// owner's or mode's, or one with another mark, such as a copy of the viewer's), or nothing, and
// what cannot be told (no descriptor left to look) is left alone too. Never raises.
void remove_made_dir(const runtime::fs::MadeDir& made);

}  // namespace korvex::log::commands
