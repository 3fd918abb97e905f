#pragma once
// Output streams for log handlers: a file descriptor with a name, written whole per call.
//
// A handler writes each record with one `write` call, so records from several processes
// appending to one file never interleave inside a line. Streams are not locked: the handler
// that owns a stream serialises its use under the handler's lock.
//
// The process's standard output and error are replaceable slots, as the runtime's own
// `stdout`/`stderr` are: a handler that follows "the standard output" reads the slot at every
// record, so replacing it redirects such handlers without touching them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::logging {

class Stream {
public:
    virtual ~Stream() = default;
    // Writes all of `text`; raises OSError on failure. Closed streams raise ValueError.
    virtual void write(std::string_view text) = 0;
    virtual void flush() {}
    virtual void close() {}
    virtual bool closed() const { return false; }
    // The name the stream shows in a handler's text form ("<stdout>", a file path).
    virtual std::string name() const = 0;
};

// A stream over a file descriptor. `owned` streams close their descriptor.
class FdStream : public Stream {
public:
    FdStream(int fd, std::string name, bool owned);
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    void write(std::string_view text) override { write_bytes(text); }
    void close() override;
    bool closed() const override { return fd_ < 0; }
    std::string name() const override { return name_; }
    int fd() const noexcept { return fd_; }
    // Whether each write lands whole at the file's end whoever else writes (an owned regular
    // file opened to append): writes from several threads need no lock of ours to stay whole.
    bool appends_whole() const noexcept { return appends_; }

protected:
    void write_bytes(std::string_view bytes);

private:
    int fd_;
    std::string name_;
    bool owned_;
    // An owned descriptor of a regular file opened to append: written with `pwrite`, which on
    // Linux appends there too (as atomically as `write`) and skips the file-position lock `write`
    // takes when the descriptor is shared (threads, forked children). The position is never read.
    bool appends_ = false;
};

// Opens `path` as the runtime's `open(path, mode)` does for the modes log files use:
// "a" (create, append), "w" (create, truncate), "x" (create, fail when present), with an
// optional "+" or "t"/"b" that change nothing here. Raises FileNotFoundError/OSError.
std::shared_ptr<FdStream> open_file_stream(const std::string& path, std::string_view mode = "a");
// The same, writing text in `encoding` (the runtime's codec names: "latin-1", "cp1252",
// "utf-16" ...); no value or a UTF-8 name writes the text as it is. An unknown name raises
// LookupError ("unknown encoding: x") before the file is opened; a write whose text the encoding
// cannot hold raises EncodeError and writes nothing.
std::shared_ptr<FdStream> open_file_stream(const std::string& path, std::string_view mode,
                                           const std::optional<std::string>& encoding);

// The process's current standard output / error and their replacement (no value restores the
// original descriptor 1 or 2).
std::shared_ptr<Stream> stdout_stream();
std::shared_ptr<Stream> stderr_stream();
void set_stdout_stream(std::shared_ptr<Stream> stream);
void set_stderr_stream(std::shared_ptr<Stream> stream);

}  // namespace runtime::logging
