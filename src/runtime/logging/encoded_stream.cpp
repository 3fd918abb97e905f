// File streams that write their text in an encoding other than UTF-8.
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "runtime/error.hpp"
#include "runtime/logging/stream.hpp"

namespace runtime::logging {

namespace {

// Case, hyphens, underscores and spaces do not count, so UTF-8, utf_8 and Utf 8 all fold to utf8.
bool is_utf8_name(const std::string& name) {
    std::string folded;
    for (char c : name)
        if (c != '-' && c != '_' && c != ' ') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded == "utf8";
}

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// Without the stop callback ICU would write a substitute character and report success, leaving
// write no failure to act on.
Converter open_converter(const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(encoding.c_str(), &status));
    if (U_FAILURE(status) || !converter) throw LookupError("unknown encoding: " + encoding);
    // Strict, as the runtime's codecs are by default: a character the encoding lacks is an error.
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return converter;
}

// Each write converts its whole text to UTF-16 and then to the target encoding before any byte
// goes out, so a character that cannot be encoded leaves nothing of that text written. The
// converter carries state, so writes to one stream must not overlap.
class EncodedFdStream : public FdStream {
public:
    EncodedFdStream(int fd, std::string name, std::string encoding, Converter converter)
        : FdStream(fd, std::move(name), true), encoding_(std::move(encoding)), converter_(std::move(converter)) {}

    void write(std::string_view text) override {
        icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        // Room is four bytes for each UTF-16 unit plus eight, so five units get 28; the result is
        // later cut to the n bytes produced.
        std::string out(static_cast<size_t>(unicode.length()) * 4 + 8, '\0');
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(converter_.get());
        int32_t n = ucnv_fromUChars(converter_.get(), out.data(), static_cast<int32_t>(out.size()), unicode.getBuffer(),
                                    unicode.length(), &status);
        if (U_FAILURE(status)) fail(unicode);
        out.resize(static_cast<size_t>(n));
        write_bytes(out);
    }

private:
    // Names the first character the encoding cannot hold, as the runtime's message does.
    [[noreturn]] void fail(const icu::UnicodeString& unicode) {
        // Counts characters while i counts UTF-16 units: after one character above U+FFFF, i is 2
        // and position is 1.
        int32_t position = 0;
        for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1), ++position) {
            UChar32 c = unicode.char32At(i);
            icu::UnicodeString one(c);
            char buf[16];
            UErrorCode status = U_ZERO_ERROR;
            ucnv_resetFromUnicode(converter_.get());
            ucnv_fromUChars(converter_.get(), buf, sizeof buf, one.getBuffer(), one.length(), &status);
            if (U_FAILURE(status)) {
                char code[16];
                std::snprintf(code, sizeof code, c > 0xFFFF ? "\\U%08x" : c > 0xFF ? "\\u%04x" : "\\x%02x",
                              static_cast<unsigned>(c));
                throw EncodeError("'" + encoding_ + "' codec can't encode character '" + code + "' in position " +
                                  std::to_string(position));
            }
        }
        // Reached when each character converts alone, so the failure belonged to the whole text,
        // such as running out of room.
        throw EncodeError("'" + encoding_ + "' codec can't encode the text");
    }

    std::string encoding_;
    Converter converter_;
};

}  // namespace

std::shared_ptr<FdStream> open_file_stream(const std::string& path, std::string_view mode,
                                           const std::optional<std::string>& encoding) {
    if (!encoding || is_utf8_name(*encoding)) return open_file_stream(path, mode);
    // Opened before the file, so an unknown encoding throws without creating or truncating it.
    Converter converter = open_converter(*encoding);
    auto plain = open_file_stream(path, mode);
    // Hand the descriptor over to the encoding stream.
    int fd = ::fcntl(plain->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) raise_os_error(path, errno);
    // The duplicate shares the open file, its offset and its append flag, so closing the first
    // descriptor leaves it usable.
    plain->close();
    return std::make_shared<EncodedFdStream>(fd, path, *encoding, std::move(converter));
}

}  // namespace runtime::logging
