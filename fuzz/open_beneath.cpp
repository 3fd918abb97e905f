// Names of an archive's files as routes and results files give them, opened below the held
// extraction directory: whatever the name (".." parts, links inside that lead in, out or round,
// absolute paths, NUL bytes), what opens is the directory or a file below it, never anything else;
// also where absolute links through the directory are followed (a run directory's).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "fuzz_support.hpp"
#include "runtime/fs/held_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Inode = std::pair<dev_t, ino_t>;

// A tree with links of every kind beside a file outside it; the inodes below the held directory.
struct Tree {
    fs::path base = fuzz::scratch().path() / "base";
    std::shared_ptr<const runtime::fs::HeldDir> held, through;
    std::set<Inode> inside;

    Tree() {
        fs::create_directories(base / "sub" / "deep");
        fuzz::scratch().write("base/a.txt", "a");
        fuzz::scratch().write("base/sub/b.txt", "b");
        fuzz::scratch().write("base/sub/deep/c.txt", "c");
        fuzz::scratch().write("outside.txt", "secret");
        fs::create_symlink("sub/b.txt", base / "in");
        fs::create_directory_symlink("sub", base / "dir");
        fs::create_symlink("../a.txt", base / "sub" / "up");
        fs::create_symlink("../../outside.txt", base / "sub" / "out");
        fs::create_symlink("..", base / "sub" / "deep" / "parent");
        fs::create_symlink("../..", base / "sub" / "deep" / "above");
        fs::create_symlink(fuzz::scratch().path() / "outside.txt", base / "abs");
        fs::create_symlink("loop", base / "loop");
        fs::create_symlink(base / "sub" / "b.txt", base / "abs_in");
        fs::create_symlink(base.string() + "/../outside.txt", base / "abs_up");
        fs::create_symlink(base / "sub" / "deep" / "above", base / "abs_above");
        held = runtime::fs::HeldDir::open(base, /*follow_link=*/false);
        through = runtime::fs::HeldDir::open(base, /*follow_link=*/false, {.absolute_links_through = true});
        for (const auto& entry : fs::recursive_directory_iterator(base)) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) inside.insert({st.st_dev, st.st_ino});
        }
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0) std::abort();
        inside.insert({st.st_dev, st.st_ino});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tree tree;
    const std::string_view input = fuzz::bytes(data, size);
    for (const auto* dir : {tree.held.get(), tree.through.get()}) {
        for (const int flags : {O_RDONLY | O_NONBLOCK, O_PATH}) {
            const runtime::fs::UniqueFd fd = dir->open_below(input, flags);
            struct stat st {};
            if (fd && (::fstat(fd.get(), &st) != 0 || !tree.inside.count({st.st_dev, st.st_ino}))) std::abort();
        }
    }
    // A path made a name below the directory never climbs out of it as text.
    if (const auto name = tree.held->name_of(input); name && (name->starts_with("../") || *name == "..")) std::abort();
    return 0;
}
