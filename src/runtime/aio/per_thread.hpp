#pragma once
// One object of a kind per thread (the event loop's state that needs no lock), made on first use
// and reachable until the thread's own objects are destroyed at its exit. After that, as from the
// destructor of a static (which runs after the main thread's objects are gone), `per_thread` gives
// null instead of an object already destroyed.
namespace runtime::aio {

template <class T>
T* per_thread() {
    // Trivially destructible: still readable while the thread's other objects are destroyed.
    thread_local bool gone = false;
    struct Holder {
        T value;
        ~Holder() { gone = true; }
    };
    if (gone) return nullptr;
    thread_local Holder holder;
    return &holder.value;
}

}  // namespace runtime::aio
