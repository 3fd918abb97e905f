#include <gtest/gtest.h>

#include "runtime/fs/read_file.hpp"
#include "runtime/logging/stream.hpp"
#include "support/temp_dir.hpp"

namespace logging = runtime::logging;

// Appending streams write at the file's end whoever else wrote there (another stream of the file,
// a writer with its own descriptor); other modes write where their own position stands.
TEST(FileStreams, AppendLandsAtTheEndOtherModesAtTheirPosition) {
    support::TempDir dir;
    struct Case {
        const char* mode;
        const char* expected;
    };
    for (const Case& c : {Case{"a", "old\none\nother\ntwo\nlast\n"}, Case{"w", "one\ntwo\nlast\n"}}) {
        SCOPED_TRACE(c.mode);
        const std::string path = dir.write(std::string("log-") + c.mode, "old\n");
        auto stream = logging::open_file_stream(path, c.mode);
        stream->write("one\n");
        if (std::string(c.mode) == "a") {
            auto other = logging::open_file_stream(path, "a");
            other->write("other\n");
            other->close();
        }
        stream->write("two\n");
        stream->write("last\n");
        stream->close();
        EXPECT_EQ(runtime::fs::read_file(path), c.expected);
    }
}
