#pragma once
// Errors by kind, as the runtime raises them. The message is the text the caller sees
// (and that tests compare), so it is passed in whole; nothing is added to it here.
#include <exception>
#include <stdexcept>
#include <string>

namespace runtime {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // The kind's name as the trace shows it ("KeyError").
    virtual const char* kind() const noexcept { return "Error"; }
};

#define RUNTIME_ERROR_KIND(Name, Base)                                  \
    class Name : public Base {                                          \
    public:                                                             \
        using Base::Base;                                               \
        const char* kind() const noexcept override { return #Name; }    \
    }

RUNTIME_ERROR_KIND(KeyError, Error);
RUNTIME_ERROR_KIND(IndexError, Error);
RUNTIME_ERROR_KIND(TypeError, Error);
RUNTIME_ERROR_KIND(ValueError, Error);
RUNTIME_ERROR_KIND(DecodeError, ValueError);
// A failure of the operating system; `error_number()` is its errno, 0 when none was given.
class OSError : public Error {
public:
    using Error::Error;
    OSError(const std::string& message, int error_number) : Error(message), error_number_(error_number) {}
    const char* kind() const noexcept override { return "OSError"; }
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_ = 0;
};

RUNTIME_ERROR_KIND(FileNotFoundError, OSError);
// A file that is there but holds no bytes of its own to read (a FIFO, a socket, a device): a
// read of one could wait for ever, so reads that want a file's bytes refuse it.
RUNTIME_ERROR_KIND(NotRegularFileError, OSError);
RUNTIME_ERROR_KIND(RuntimeError, Error);
RUNTIME_ERROR_KIND(LookupError, Error);
RUNTIME_ERROR_KIND(EncodeError, ValueError);

#undef RUNTIME_ERROR_KIND

// The one place that maps errno to a kind: ENOENT -> FileNotFoundError, the rest -> OSError.
// The message reads "[Errno N] strerror: 'context'".
[[noreturn]] void raise_os_error(const std::string& context, int err);

// Whether a failure of errno `err` is a shortage of the moment: no descriptor, memory or buffer
// left, a call to try again or interrupted. It says nothing of whether a file is there or what it
// holds: the operation fails, and nothing is concluded from it. A lasting refusal (access denied,
// an I/O error, a full disk) is no shortage: it is the failure of what was tried.
bool is_resource_failure(int err);
// The same of a caught exception: an OSError of such an errno, or std::bad_alloc.
bool is_resource_failure(std::exception_ptr failure);

// Whether a caught exception is a failure of the machine rather than a finding about a file: a
// shortage (is_resource_failure), or an OSError of an errno other than those that tell there is
// no file to read at the name (nothing there, a path through a file, a directory, a link not
// followed, a name too long or leading out of its directory). A refusal (access denied) or an I/O
// error says nothing of what a file holds: a reader that meets one has not read the file.
bool is_machine_failure(std::exception_ptr failure);

// "Kind: message" for one exception, nested ones (std::throw_with_nested) each on a line of
// their own, outermost last, as a log line's trace.
std::string format_trace(std::exception_ptr error);

// The message of a caught exception ("unknown error" for one that is not a std::exception), as
// an answer or log line shows it.
std::string error_message(std::exception_ptr error);

// The kind's name of any exception: runtime errors give theirs, others a generic one.
std::string error_kind(const std::exception& error);

}  // namespace runtime
