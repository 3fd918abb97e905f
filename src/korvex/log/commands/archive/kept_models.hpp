#pragma once
// The bound on the parsed models that archives keep between requests (Archive::keeps_model).
//
// Their estimated memory together stays within `budget_bytes`: when a use takes the total past
// it, the models of the least recently used archives are let go (such an archive parses again on
// its next use). The archive just used keeps its model even when that alone exceeds the budget,
// and so does an archive whose model a request still holds (it is let go on a later use).
//
// A use costs the same however many archives keep a model: the total is kept as it changes, and
// each archive knows its place in the order (KeptPlace). An archive tells its KeptModels when its
// kept bytes change outside a use (ArchiveBase::kept_model_changed); an archive whose model is
// gone takes no place until its next use with a model.
//
// Loop thread only, like the catalogue that owns it. Either may go first: an archive destroyed
// leaves its KeptModels, and a KeptModels destroyed lets go of the archives' places.
#include <cstdint>
#include <list>
#include <memory>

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

class KeptModels;

// An archive's place among the models a KeptModels counts: where it stands in the order and the
// bytes counted for it. Each archive has one (ArchiveBase); only KeptModels reads it.
class KeptPlace {
public:
    KeptPlace() = default;
    // Leaves the KeptModels, when it has a place there.
    ~KeptPlace();
    KeptPlace(const KeptPlace&) = delete;
    KeptPlace& operator=(const KeptPlace&) = delete;

    // The archive now keeps `bytes`: the total follows at once, and with 0 the place goes.
    void bytes_changed(uint64_t bytes);
    // Whether a KeptModels counts the archive now.
    bool counted() const noexcept { return kept_ != nullptr; }
    // The KeptModels the archive was enrolled in, while it lives; null for none.
    KeptModels* home() const noexcept { return home_ ? *home_ : nullptr; }

private:
    friend class KeptModels;
    KeptModels* kept_ = nullptr;  // null while it has no place
    std::shared_ptr<KeptModels*> home_;  // set to null when that KeptModels goes
    std::list<ArchiveBase*>::iterator at_;
    uint64_t counted_ = 0;
};

class KeptModels {
public:
    explicit KeptModels(uint64_t budget_bytes = kKeptModelBytes) : budget_bytes(budget_bytes) {}
    // The archives that stand in the order lose their place here.
    ~KeptModels();
    KeptModels(const KeptModels&) = delete;
    KeptModels& operator=(const KeptModels&) = delete;

    uint64_t budget_bytes;

    // `archive` keeps what it reads for later in this budget, whenever it comes to keep something
    // (ArchiveBase::kept_model_changed), even outside a use of its model.
    void enrol(ArchiveBase& archive);

    // `archive` was used just now (after its parse): it becomes the most recently used, then
    // other archives' models go, least recently used first, until the total fits. Looks at no
    // archive but this one and those whose models it tries to let go.
    void used(ArchiveBase& archive);
    // The estimated memory of the models kept now.
    uint64_t total_bytes() const noexcept { return total_; }

private:
    friend class KeptPlace;
    // Takes `place` out of the order and its bytes out of the total.
    void leave(KeptPlace& place);

    std::list<ArchiveBase*> order_;  // most recently used first
    uint64_t total_ = 0;
    // What the archives enrolled know of this KeptModels: null once it is gone, as archives may
    // outlive it.
    std::shared_ptr<KeptModels*> self_ = std::make_shared<KeptModels*>(this);
};

}  // namespace korvex::log::commands
