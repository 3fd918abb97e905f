// Loading documents with the safe settings. libxml2's own amplification checks are off with
// XML_PARSE_HUGE (needed for big text nodes), so entity use is bounded here instead: references
// are never substituted, external ones stop the parse, and the total expansion is checked once
// the tree is built.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>

#include <climits>
#include <mutex>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"

namespace runtime::xml {

namespace detail {

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

int parse_options() noexcept {
    // No XML_PARSE_NOENT, DTDLOAD, DTDATTR or DTDVALID: nothing outside the document is read
    // and no entity is substituted.
    return XML_PARSE_NONET | XML_PARSE_NOWARNING;
}

void ErrorSink::set(std::string text, int at_line) {
    if (!message.empty()) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    message = std::move(text);
    line = at_line;
}

std::string ErrorSink::describe(const std::string& name, const char* fallback) const {
    if (message.empty()) return name + ": " + fallback;
    if (line > 0) return name + ":" + std::to_string(line) + ": " + message;
    return name + ": " + message;
}

void collect_error(void* sink, xmlErrorPtr error) {
    if (!sink || !error || error->level < XML_ERR_ERROR) return;
    static_cast<ErrorSink*>(sink)->set(error->message ? error->message : "XML error", error->line);
}

}  // namespace detail

namespace {

using detail::ErrorSink;

struct ParseState {
    ErrorSink sink;
    // Entity lookups during the parse, each charged its replacement text: libxml2 expands
    // references inside attribute values once to check them, and nothing else bounds that here.
    std::uint64_t lookup_budget;
};

struct FreeParserCtxt {
    void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};

ParseState& state_of(void* ctx) { return *static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private); }
ErrorSink& sink_of(void* ctx) { return state_of(ctx).sink; }

void fail(xmlParserCtxt* ctxt, std::string message) {
    sink_of(ctxt).set(std::move(message), xmlSAX2GetLineNumber(ctxt));
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

void on_error(void* ctx, xmlErrorPtr error) { detail::collect_error(&sink_of(ctx), error); }

// An empty stand-in handed back for a refused entity, so the parser has nothing to expand.
xmlEntity* refused_entity() {
    thread_local xmlEntity empty = [] {
        xmlEntity e{};
        e.type = XML_ENTITY_DECL;
        e.etype = XML_INTERNAL_GENERAL_ENTITY;
        e.name = reinterpret_cast<const xmlChar*>("");
        e.checked = 1;
        return e;
    }();
    return &empty;
}

xmlEntity* get_entity(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (ctxt->instate == XML_PARSER_EOF) return refused_entity();
    xmlEntity* entity = xmlSAX2GetEntity(ctx, name);
    if (!entity) return entity;
    if (detail::is_external(entity)) {
        fail(ctxt, "external entity '" + std::string(reinterpret_cast<const char*>(name)) + "' is not allowed");
        return refused_entity();
    }
    ParseState& state = state_of(ctx);
    const auto cost = static_cast<std::uint64_t>(entity->length > 0 ? entity->length : 0) + 1;
    if (cost > state.lookup_budget) {
        fail(ctxt, "entity references expand beyond the allowed size");
        return refused_entity();
    }
    state.lookup_budget -= cost;
    return entity;
}

xmlEntity* get_parameter_entity(void* ctx, const xmlChar* name) {
    xmlEntity* entity = xmlSAX2GetParameterEntity(ctx, name);
    if (entity && detail::is_external(entity)) {
        fail(static_cast<xmlParserCtxt*>(ctx),
             "external entity '%" + std::string(reinterpret_cast<const char*>(name)) + "' is not allowed");
        return nullptr;
    }
    return entity;
}

void start_element(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                   int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                   const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    if (ctxt->nameNr >= kMaxDepth) {
        fail(ctxt, "elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
}

template <class Read>
Document parse_with(const std::string& name, std::uint64_t input_bytes, Read read) {
    detail::ensure_init();
    std::unique_ptr<xmlParserCtxt, FreeParserCtxt> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw std::bad_alloc();
    ParseState state{{}, expansion_limit(input_bytes)};
    ErrorSink& sink = state.sink;
    ctxt->_private = &state;
    xmlSAXHandler* sax = ctxt->sax;
    sax->serror = on_error;
    sax->getEntity = get_entity;
    sax->getParameterEntity = get_parameter_entity;
    sax->startElementNs = start_element;

    // HUGE lifts the 10 MB caps on text, CDATA and attribute values; it also turns off libxml2's
    // entity amplification check, which the hooks above replace.
    DocPtr doc(read(ctxt.get(), detail::parse_options() | XML_PARSE_HUGE));
    if (!doc || !sink.message.empty() || !ctxt->wellFormed) {
        throw ParseError(sink.describe(name, "not well-formed XML"));
    }
    if (!xmlDocGetRootElement(doc.get())) throw ParseError(name + ": no root element");
    const xmlDtd* subset = doc->intSubset;
    if (subset && subset->entities) {
        const std::uint64_t limit = expansion_limit(input_bytes);
        if (detail::document_expansion(doc.get(), limit) > limit) {
            throw ParseError(name + ": entity references expand beyond the allowed size");
        }
    }
    return Document(std::move(doc), name);
}

}  // namespace

Document load_file(const fs::FileAt& file) {
    const std::string& path = file.shown();
    struct stat st {};
    fs::UniqueFd fd = file.open_read(&st);
    return parse_with(path, static_cast<std::uint64_t>(st.st_size), [&](xmlParserCtxt* ctxt, int options) {
        return xmlCtxtReadFd(ctxt, fd.get(), path.c_str(), nullptr, options);
    });
}

Document parse_memory(std::string_view bytes, const std::string& name) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw ParseError(name + ": document too large for memory parsing");
    return parse_with(name, bytes.size(), [&](xmlParserCtxt* ctxt, int options) {
        return xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr, options);
    });
}

}  // namespace runtime::xml
