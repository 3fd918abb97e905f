/*
 * Ties the lifetime of libyaml's C structs to C++ objects, so that exceptions and early returns
 * still release them. One YamlEvent is meant to be reused in a loop: each `next` frees the event
 * before it.
 */
#pragma once
// Owning wrappers for libyaml's parser and event structs.
#include <yaml.h>

#include <new>

namespace runtime::yaml {

class YamlParser {
public:
    YamlParser() {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    }
    ~YamlParser() { yaml_parser_delete(&parser_); }
    // A copy would share the parser's buffers and free them twice.
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;
    yaml_parser_t* get() noexcept { return &parser_; }

private:
    yaml_parser_t parser_;
};

class YamlEvent {
public:
    YamlEvent() = default;
    ~YamlEvent() { clear(); }
    YamlEvent(const YamlEvent&) = delete;
    YamlEvent& operator=(const YamlEvent&) = delete;
    // The next event; false when the parser failed (its `problem` says why).
    bool next(YamlParser& parser) {
        // libyaml overwrites the struct without freeing what it held.
        clear();
        filled_ = yaml_parser_parse(parser.get(), &event_) != 0;
        return filled_;
    }
    const yaml_event_t& operator*() const noexcept { return event_; }
    const yaml_event_t* operator->() const noexcept { return &event_; }

private:
    void clear() noexcept {
        // After a failed parse there is no event to delete.
        if (filled_) yaml_event_delete(&event_);
        filled_ = false;
    }
    yaml_event_t event_{};
    bool filled_ = false;
};

}  // namespace runtime::yaml
