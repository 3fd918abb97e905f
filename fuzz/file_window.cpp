// Byte and line windows of a task log and the execution scan over them: any file content and
// any window (start, size, offset, limit) end in a page or an ordinary error, within bounds; the
// byte page read on the loop is the one read on a worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"

namespace {

// The first bytes pick the window; the rest is the log file.
struct Window {
    int64_t start, size, offset, limit;
};

korvex::log::commands::parser::LogSection section_of(fuzz::DirectoryArchive& archive, const Window& w) {
    runtime::Value record = runtime::Value::new_map();
    record["id"] = "1";
    record["section_id"] = "s1";
    record["log_file"] = "task.log";
    record["log_start"] = w.start;
    record["log_size"] = w.size;
    return korvex::log::commands::parser::LogSection(archive, record, "hostA");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Taker take(data, size);
    Window w{take.take<uint16_t>(), take.take<int16_t>(), take.take<uint16_t>(), take.take<int16_t>()};
    const auto& dir = fuzz::scratch();
    dir.clear();
    const std::string path = dir.write("task.log", take.rest());
    // The page read without blocking from an open descriptor is the blocking read's page, or the
    // same error.
    std::optional<korvex::log::commands::BytePage> page;
    std::string failure;
    try {
        page = korvex::log::commands::read_byte_window(path, w.start, w.size, w.offset, w.limit);
    } catch (const runtime::Error& e) {
        failure = e.what();
    }
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) __builtin_trap();
        try {
            auto quick = korvex::log::commands::read_byte_window_nowait(fd, st.st_size, path, w.start, w.size,
                                                                        w.offset, w.limit);
            if (quick && (!page || quick->count != page->count || quick->text != page->text)) __builtin_trap();
        } catch (const runtime::Error& e) {
            if (page || failure != e.what()) __builtin_trap();
        }
        ::close(fd);
    }
    try {
        korvex::log::commands::scan_window_lines(path, w.start, w.size, w.offset, w.offset + (w.limit & 0xff),
                                                 [](int64_t, std::string_view) {});
    } catch (const runtime::Error&) {
    }
    try {
        int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        korvex::log::commands::copy_window(path, w.start, w.size, sink, "/dev/null");
        ::close(sink);
    } catch (const runtime::Error&) {
    }
    fuzz::DirectoryArchive archive(dir.path());
    runtime::Value meta = runtime::Value::new_map();
    meta["result_format"] = "yaml";
    runtime::Value stored = runtime::Value::new_map();
    stored["meta"] = meta;
    stored["scripts"] = runtime::Value::new_list();
    archive.set_result(stored);
    try {
        auto section = section_of(archive, w);
        (void)fuzz::run_loop(section.all_executions());
    } catch (const runtime::Error&) {
    }
    return 0;
}
