/*
 * Turns errno values into exceptions, sorts caught exceptions by what they say about the machine
 * or a file, and renders them as text. The functions taking an `exception_ptr` rethrow it to learn
 * its type. Except for `format_trace`, which tests for null, they need a non-null pointer.
 */
#include "runtime/error.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>

namespace runtime {

void raise_os_error(const std::string& context, int err) {
    std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + context + "'";
    // The errno travels with the exception in both cases, since the classifiers below decide by
    // `error_number()`, not by the class.
    if (err == ENOENT) throw FileNotFoundError(message, err);
    throw OSError(message, err);
}

bool is_resource_failure(int err) {
    switch (err) {
        case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case EAGAIN: case EINTR:
            return true;
        default:
            return false;
    }
}

bool is_resource_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OSError& e) {
        return is_resource_failure(e.error_number());
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_machine_failure(std::exception_ptr failure) {
    // Shortages are settled first, so the switch below sees only lasting errnos, and bad_alloc has
    // already been answered with true.
    if (is_resource_failure(failure)) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const OSError& e) {
        switch (e.error_number()) {
            // 0 means the OSError was raised without an errno, which is not taken as a machine
            // failure. EACCES and EIO, by contrast, fall to the default and give true.
            case 0: case ENOENT: case ENOTDIR: case EISDIR: case ELOOP: case ENAMETOOLONG: case EXDEV:
                return false;
            default:
                return true;
        }
    } catch (...) {
        return false;
    }
}

std::string error_kind(const std::exception& error) {
    // Asks the object itself, so a FileNotFoundError held as a plain `std::exception` still
    // reports its own name.
    if (auto* e = dynamic_cast<const Error*>(&error)) return e->kind();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
    return "Exception";
}

namespace {
void append_trace(std::string& out, const std::exception& e) {
    try {
        // Throws only when `e` carries a nested exception. The recursion prints that one first: a
        // ValueError "bad row" wrapping a KeyError "id" gives "KeyError: id", then "ValueError:
        // bad row" on the next line.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_trace(out, inner);
        out += "\n";
    } catch (...) {
        out += "Exception: unknown\n";
    }
    out += error_kind(e);
    out += ": ";
    out += e.what();
}
}  // namespace

std::string format_trace(std::exception_ptr error) {
    if (!error) return "";
    std::string out = "Traceback (most recent call last):\n";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        append_trace(out, e);
    } catch (...) {
        out += "Exception: unknown";
    }
    return out;
}

std::string error_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace runtime
