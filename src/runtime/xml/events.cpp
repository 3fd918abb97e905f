#include "runtime/xml/events.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"

namespace runtime::xml {

namespace {

constexpr size_t kChunk = 256 * 1024;

struct State {
    ElementEvents& events;
    detail::ErrorSink sink;
    int depth = 0;
    bool has_doctype = false;
    std::vector<EventAttribute> attributes;
    LocatedElementEvents* located = nullptr;
};

State& state_of(void* ctx) { return *static_cast<State*>(static_cast<xmlParserCtxt*>(ctx)->_private); }

std::string_view view(const xmlChar* text) noexcept {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

void stop(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

void on_error(void* ctx, xmlErrorPtr error) { detail::collect_error(&state_of(ctx).sink, error); }

// Any document type declaration ends this reading before its subset is looked at.
void on_internal_subset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    state_of(ctx).has_doctype = true;
    stop(ctx);
}

// Without entity substitution the parser hands an "&" of an attribute value on as "&#38;".
std::string attribute_value(const xmlChar* begin, const xmlChar* end) {
    std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    std::string value;
    value.reserve(raw.size());
    for (size_t at = 0;;) {
        const size_t hit = raw.find("&#38;", at);
        value.append(raw.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) return value;
        value.push_back('&');
        at = hit + 5;
    }
}

// The file offset of `at` in the parser's current input; -1 where the input is decoded from
// another encoding, so that its bytes are not the file's.
int64_t file_offset(const xmlParserCtxt* ctxt, const xmlChar* at) {
    const xmlParserInput* in = ctxt->input;
    if (!in || !in->base || (in->buf && in->buf->encoder)) return -1;
    return static_cast<int64_t>(in->consumed) + (at - in->base);
}

// The start tag was read up to its '>' or "/>"; '<' cannot occur inside it, so the last one
// before is where it begins.
int64_t start_tag_offset(const xmlParserCtxt* ctxt) {
    const xmlParserInput* in = ctxt->input;
    if (!in || !in->cur || !in->base || in->cur <= in->base) return -1;
    const void* lt = ::memrchr(in->base, '<', static_cast<size_t>(in->cur - in->base));
    return lt ? file_offset(ctxt, static_cast<const xmlChar*>(lt)) : -1;
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
    State& state = state_of(ctx);
    if (++state.depth > kMaxDepth) {
        state.sink.set("elements nested deeper than " + std::to_string(kMaxDepth) + " levels",
                       xmlSAX2GetLineNumber(ctx));
        stop(ctx);
        return;
    }
    state.attributes.clear();
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        state.attributes.push_back({view(a[0]), view(a[2]), attribute_value(a[3], a[4])});
    }
    if (state.located) state.located->element_begins(start_tag_offset(static_cast<xmlParserCtxt*>(ctx)));
    state.events.start_element(view(localname), view(uri), state.attributes);
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    State& state = state_of(ctx);
    --state.depth;
    state.events.end_element();
    if (state.located) {
        const auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
        state.located->element_ends(ctxt->input ? file_offset(ctxt, ctxt->input->cur) : -1);
    }
}

void on_text(void* ctx, const xmlChar* data, int length) {
    state_of(ctx).events.text(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

// A reference the parser could not resolve (there are no declarations here): malformed.
void on_reference(void* ctx, const xmlChar* name) {
    state_of(ctx).sink.set("undeclared entity '" + std::string(view(name)) + "'", xmlSAX2GetLineNumber(ctx));
    stop(ctx);
}

struct FreeParserCtxt {
    void operator()(xmlParserCtxt* ctxt) const noexcept {
        if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
    }
};

// Reads `path` from `begin` to `end` (or its end), as parse_events describes.
bool parse_file(const fs::FileAt& file, ElementEvents& events, LocatedElementEvents* located, uint64_t begin,
                uint64_t end) {
    const std::string& path = file.shown();
    detail::ensure_init();
    fs::UniqueFd fd = file.open_read();

    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.serror = on_error;
    sax.internalSubset = on_internal_subset;
    sax.startElementNs = on_start;
    sax.endElementNs = on_end;
    sax.characters = on_text;
    sax.ignorableWhitespace = on_text;
    sax.cdataBlock = on_text;
    sax.reference = on_reference;

    State state{events, {}, 0, false, {}, located};
    std::unique_ptr<xmlParserCtxt, FreeParserCtxt> ctxt(
        xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, path.c_str()));
    if (!ctxt) throw std::bad_alloc();
    ctxt->_private = &state;
    // HUGE lifts the 10 MB caps on text and attribute values; with no DTD read there are no
    // entities whose expansion it would leave unchecked.
    xmlCtxtUseOptions(ctxt.get(), detail::parse_options() | XML_PARSE_HUGE);

    const bool whole = begin == 0 && end == UINT64_MAX;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (uint64_t at = begin;;) {
        // A whole file is read in sequence (it may not be seekable), a range by position.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
        const ssize_t got = whole  ? ::read(fd.get(), buffer.get(), kChunk)
                            : want ? ::pread(fd.get(), buffer.get(), want, static_cast<off_t>(at))
                                   : 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error(path, errno);
        }
        at += static_cast<uint64_t>(got);
        // An encoding failure halts the parser without a structured error and with the document
        // still "well formed": the chunk's status is what tells.
        const int status = xmlParseChunk(ctxt.get(), buffer.get(), static_cast<int>(got), got == 0);
        if (state.has_doctype) return false;
        if (status != 0 && state.sink.message.empty())
            state.sink.set("input could not be decoded", ctxt->input ? ctxt->input->line : 0);
        if (got == 0 || status != 0 || ctxt->instate == XML_PARSER_EOF || !ctxt->wellFormed) break;
    }
    if (state.has_doctype) return false;
    if (!ctxt->wellFormed || !state.sink.message.empty())
        throw ParseError(state.sink.describe(path, "not well-formed XML"));
    if (ctxt->instate != XML_PARSER_EOF) throw ParseError(path + ": document not complete");
    return true;
}

}  // namespace

const std::string& required_attribute(const std::vector<EventAttribute>& attributes, std::string_view name) {
    if (const std::string* value = find_attribute(attributes, name)) return *value;
    throw KeyError("'" + std::string(name) + "'");
}

bool parse_events(const fs::FileAt& file, ElementEvents& events) {
    return parse_file(file, events, nullptr, 0, UINT64_MAX);
}

bool parse_located_events(const fs::FileAt& file, LocatedElementEvents& events) {
    return parse_file(file, events, &events, 0, UINT64_MAX);
}

bool parse_events_range(const fs::FileAt& file, uint64_t begin, uint64_t end, ElementEvents& events) {
    if (end < begin) throw ParseError(file.shown() + ": document not complete");
    return parse_file(file, events, nullptr, begin, end);
}

}  // namespace runtime::xml
