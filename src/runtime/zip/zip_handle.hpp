#pragma once
// RAII around libzip's handles. Archives are opened read-only, so discarding is the right
// way to let go of them: nothing is ever written back.
#include <zip.h>

#include <memory>

namespace runtime::zip {

struct ZipDiscard {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;

}  // namespace runtime::zip
