/*
 * Compiles and evaluates XPath expressions on a context bound to one document. libxml2 reports
 * problems through a callback into the shared error sink, which `select` empties before each
 * evaluation and checks after it.
 */
#include "runtime/xml/xpath.hpp"

#include <libxml/xpathInternals.h>

namespace runtime::xml {

namespace {
struct FreeObject {
    void operator()(xmlXPathObject* o) const noexcept { xmlXPathFreeObject(o); }
};
const xmlChar* chars(const std::string& s) noexcept { return reinterpret_cast<const xmlChar*>(s.c_str()); }
}  // namespace

XPath::XPath(const Document& document) : errors_(std::make_unique<detail::ErrorSink>()) {
    detail::ensure_init();
    context_.reset(xmlXPathNewContext(document.get()));
    if (!context_) throw std::bad_alloc();
    context_->error = detail::collect_error;
    // The context keeps this raw pointer; the sink lives on the heap, so its address holds even if
    // the XPath object is moved.
    context_->userData = errors_.get();
}

void XPath::register_namespace(const std::string& prefix, const std::string& uri) {
    if (xmlXPathRegisterNs(context_.get(), chars(prefix), chars(uri)) != 0) {
        throw ParseError("cannot bind the XPath prefix '" + prefix + "'");
    }
}

std::vector<xmlNode*> XPath::select(const std::string& expression, xmlNode* context) {
    *errors_ = {};
    // The context keeps its node between calls, so it is set each time.
    context_->node = context ? context : reinterpret_cast<xmlNode*>(context_->doc);
    std::unique_ptr<xmlXPathObject, FreeObject> result(xmlXPathEvalExpression(chars(expression), context_.get()));
    // A reported error fails the call even when a result came back.
    if (!result || !errors_->message.empty()) {
        throw ParseError("XPath '" + expression + "': " +
                         (errors_->message.empty() ? std::string("evaluation failed") : errors_->message));
    }
    if (result->type != XPATH_NODESET) throw ParseError("XPath '" + expression + "': not a node-set");
    std::vector<xmlNode*> nodes;
    // An empty selection may have a null set.
    if (const xmlNodeSet* set = result->nodesetval) nodes.assign(set->nodeTab, set->nodeTab + set->nodeNr);
    return nodes;
}

}  // namespace runtime::xml
