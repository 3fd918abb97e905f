#pragma once
// XPath over a loaded Document. Documents are checked for entity expansion when they are
// loaded (xml.hpp), so string values computed by expressions stay bounded.
// The context borrows the document: it must outlive the context. One thread at a time.
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/xml/xml.hpp"
#include "runtime/xml/xml_detail.hpp"

namespace runtime::xml {

class XPath {
public:
    explicit XPath(const Document& document);

    // Binds `prefix` to a namespace URI for the expressions that follow.
    void register_namespace(const std::string& prefix, const std::string& uri);

    // The nodes `expression` selects, in document order, from `context` (default: the document).
    // An invalid expression, or one that gives no node-set, throws ParseError.
    std::vector<xmlNode*> select(const std::string& expression, xmlNode* context = nullptr);

private:
    struct FreeContext {
        void operator()(xmlXPathContext* c) const noexcept { xmlXPathFreeContext(c); }
    };
    std::unique_ptr<detail::ErrorSink> errors_;
    std::unique_ptr<xmlXPathContext, FreeContext> context_;
};

}  // namespace runtime::xml
