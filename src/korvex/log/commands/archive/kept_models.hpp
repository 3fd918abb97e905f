#pragma once
// The bound on the parsed models that archives keep between requests (Archive::keeps_model).
//
// Their estimated memory together stays within `budget_bytes`: when a use takes the total past
// it, the models of the least recently used archives are let go (such an archive parses again on
// its next use). The archive just used keeps its model even when that alone exceeds the budget,
// and so does an archive whose model a request still holds (it is let go on a later use).
//
// Loop thread only, like the catalogue that owns it; the archives must outlive it (the
// catalogue never drops one).
#include <cstdint>
#include <list>

#include "runtime/value/value.hpp"

namespace korvex::log::commands {

class ArchiveBase;

// Kept-model budget of a catalogue: about two results of 100,000 sections.
inline constexpr uint64_t kKeptModelBytes = uint64_t{1536} << 20;

// An estimate of the memory `value` takes: its containers, elements and texts beyond the
// inline size, with a per-allocation overhead. Shared containers count once per path to them.
uint64_t estimated_bytes(const runtime::Value& value);
// The same, the items of long lists walked side by side on up to `threads` threads. Reads
// `value` from those threads: nothing may change it meanwhile.
uint64_t estimated_bytes(const runtime::Value& value, unsigned threads);

class KeptModels {
public:
    explicit KeptModels(uint64_t budget_bytes = kKeptModelBytes) : budget_bytes(budget_bytes) {}

    uint64_t budget_bytes;

    // `archive` was used just now (after its parse): it becomes the most recently used, then
    // other archives' models go, least recently used first, until the total fits.
    void used(ArchiveBase& archive);
    // The estimated memory of the models kept now.
    uint64_t total_bytes() const;

private:
    std::list<ArchiveBase*> order_;  // most recently used first
};

}  // namespace korvex::log::commands
