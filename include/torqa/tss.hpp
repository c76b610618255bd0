/// @file
/// Thread-specific storage: one value per thread in each slot, cleaned up when
/// the thread ends.
#ifndef TORQA_TSS_HPP
#define TORQA_TSS_HPP

#include <torqa/config.hpp>
#include <torqa/detail/noncopyable.hpp>
#include <torqa/exceptions.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace torqa {
namespace detail {

/// A slot that gives every thread its own untyped pointer, null until the
/// thread stores one. Constructing or destroying a slot must not overlap with
/// get() or set() on it. No operation takes a lock.
///
/// With a cleanup function, the value a thread last stored is passed to it
/// when that thread ends, unless the thread stored null since. Cleanups run on
/// the ending thread, inside the loader's thread-detach notification (see
/// on_thread_exit): they must not let exceptions escape, wait for other
/// threads, or load or unload libraries.
///
/// The cleanup run walks the thread's slots in ascending order of their
/// platform indices. Before a value's cleanup is called, its slot lets go of
/// it on that thread: get() there returns null from then on, so no value is
/// ever cleaned up twice. A cleanup may store into slots, its own included,
/// and a value so stored is cleaned up in turn: by the same walk when its
/// slot's index is higher than the current one, by a further walk otherwise.
/// A run makes at most four walks, as POSIX bounds its destructor iterations,
/// so that a cleanup that always stores again still lets its thread end; a
/// value still stored after the fourth walk is not cleaned up.
///
/// The run is one of the thread's exit functions, registered by its first
/// store of a value with a cleanup, so exit functions registered before that
/// run after it. A value that one of them stores is cleaned up by one more
/// run under the same rules, made once all of the thread's exit functions
/// have run. When torqa.dll is unloaded, only the unloading thread's values
/// are cleaned up.
///
/// A value stored after that, once torqa.dll's thread-detach notification
/// has ended (from the destructor of a C++ `thread_local` object, which the
/// run time calls later in the thread's end), is never cleaned up: the module
/// runs no more code on that thread. The value and the record made for it
/// stay allocated. Release such values in the destructor itself.
class TORQA_API tss : private noncopyable {
public:
    /// Allocates the slot; `cleanup` may be null. Throws
    /// thread_resource_error when the platform has no index left.
    explicit tss(void (*cleanup)(void*) = nullptr);
    /// Releases the slot. Values that threads stored with a cleanup are
    /// still cleaned up when those threads end, unless a slot that gets the
    /// same index meanwhile stores a value with its cleanup on that thread.
    ~tss();

    /// The calling thread's value; null if it never stored one. Never throws.
    void* get() const;
    /// Stores `value` for the calling thread. Returns true when stored; false
    /// when the thread's value could not be stored or, for a non-null value
    /// with a cleanup, recorded for cleanup (no memory or no thread-local
    /// storage); the slot then keeps its earlier value and cleanup. Storing
    /// null takes the earlier value back: it is no longer cleaned up. Never
    /// throws.
    bool set(void* value);

private:
    std::uint32_t m_slot_index;
    void (*m_cleanup_fn)(void*);
};

} // namespace detail

namespace detail {

// The object a slot's factory made, which the slot takes over.
template <class T> T* made_object(T* made)
{
    if (made == nullptr) {
        throw std::invalid_argument("thread slot factory returned null");
    }
    return made;
}
template <class T, class D> T* made_object(std::unique_ptr<T, D> made)
{
    static_assert(std::is_same_v<D, std::default_delete<T>>, "a slot takes over objects that delete releases");
    return made_object<T>(made.release());
}

// The calling thread's object of `slot`, made by `factory` and stored if the
// thread holds none.
template <class Slot, class Factory> auto& get_or_create(Slot& slot, Factory& factory)
{
    using object = std::remove_pointer_t<decltype(slot.get())>;
    // cppcheck-suppress constVariable ; the caller gets the object to change
    if (object* const held = slot.get()) {
        return *held;
    }
    object* const made = made_object<object>(factory());
    slot.reset(made);
    return *made;
}

} // namespace detail

/// Deletes a value of a thread_slot when its thread ends: the default
/// cleanup.
template <class T> void delete_value(T* value)
{
    delete value;
}

/// One `T` per thread: each thread reaches its own object through the slot,
/// and when the thread ends, the object it holds then is handed to
/// `Cleanup` (by default deleted). A null `Cleanup` leaves the objects to
/// their threads. No operation takes a lock; constructing or destroying a
/// slot must not overlap with other operations on it.
///
/// `Cleanup` runs on the ending thread, inside the loader's thread-detach
/// notification of torqa.dll (see on_thread_exit): it must not let
/// exceptions escape, wait for other threads, or load or unload libraries.
/// When torqa.dll is unloaded, only the objects of the unloading thread are
/// cleaned up.
///
/// When a thread ends, its slots are cleaned up in ascending order of their
/// platform indices. Before an object is handed to `Cleanup`, its slot lets
/// go of it on that thread: get() returns null there from then on, so
/// `reset()` inside the cleanup cleans nothing up, and no object is ever
/// cleaned up twice. An object stored from a cleanup, into any slot, is
/// cleaned up in turn: by the same walk over the slots when its slot comes
/// later in that order, by a further walk when it came earlier (or is the
/// cleanup's own); a thread's clean-up makes at most four walks (as POSIX
/// bounds its destructor iterations), and an object still stored after the
/// fourth is not cleaned up, so that a cleanup that always stores again still
/// lets its thread end. The clean-up is one of the thread's exit functions
/// (see on_thread_exit), registered by the thread's first store into a slot
/// with a cleanup; an object stored by an exit function that runs after it is
/// cleaned up, by the same rules, once all of the thread's exit functions
/// have run. An object stored later still, from the destructor of a C++
/// `thread_local` object (which runs after torqa.dll's thread-detach
/// notification), is never cleaned up: the module runs no more code on that
/// thread, and the object and the record made for it stay allocated.
///
/// Destroying the slot leaves every thread's object in place, to be cleaned
/// up when its thread ends.
template <class T, void (*Cleanup)(T*) = &delete_value<T>> class thread_slot : private detail::noncopyable {
public:
    /// Throws thread_resource_error when no slot is available.
    thread_slot()
        : m_slot(has_cleanup ? &run_cleanup : nullptr)
    {
    }

    /// The calling thread's object, null until it stores one.
    T* get() const { return static_cast<T*>(m_slot.get()); }
    /// The calling thread's object, for member access; undefined when the
    /// calling thread holds no object.
    T* operator->() const { return get(); }
    /// Undefined when the calling thread holds no object.
    T& operator*() const { return *get(); }

    /// Makes `value` the calling thread's object and hands the one it held
    /// before, if different, to `Cleanup`. Throws thread_resource_error when
    /// `value` cannot be stored or recorded for cleanup; the thread keeps its
    /// earlier object, and `value` is handed to `Cleanup` (if any) so that it
    /// does not leak.
    void reset(T* value = nullptr)
    {
        T* const held = get();
        if (held == value) {
            return;
        }
        if (!m_slot.set(value)) {
            if (value != nullptr) {
                run_cleanup(value);
            }
            throw thread_resource_error();
        }
        if (held != nullptr) {
            run_cleanup(held);
        }
    }

    /// Takes the calling thread's object back: returns it (null if none) and
    /// leaves the thread without one; it is no longer cleaned up. Throws
    /// thread_resource_error if the slot cannot be emptied; the object then
    /// stays in the slot.
    T* release()
    {
        T* const held = get();
        if (held != nullptr && !m_slot.set(nullptr)) {
            throw thread_resource_error();
        }
        return held;
    }

    /// The calling thread's object, made on its first use: if the thread
    /// holds none, `factory()` makes one (a `T*` or a `std::unique_ptr<T>`
    /// that the slot takes over) and reset() stores it. Throws what the
    /// factory throws, std::invalid_argument when it gives null, and
    /// thread_resource_error as reset() does; the thread then still holds
    /// none.
    template <class Factory> T& get_or_create(Factory factory) { return detail::get_or_create(*this, factory); }

    /// get_or_create() with a factory that value-initialises a new `T`.
    T& get_or_create()
    {
        return get_or_create([] { return new T(); });
    }

private:
    static constexpr bool has_cleanup = Cleanup != nullptr;

    static void run_cleanup(void* value)
    {
        if constexpr (has_cleanup) {
            Cleanup(static_cast<T*>(value));
        }
    }

    detail::tss m_slot;
};

namespace detail {

// A cleanup type that needs no state of its own, called through a function
// of the slot's kind.
template <class T, class Cleanup> void call_cleanup(T* value)
{
    Cleanup()(value);
}

// A thread's object in a slot whose cleanup keeps state: the object with the
// slot's cleanup, which lives as long as the slot or any value stored.
template <class T, class Cleanup> struct cleanup_box {
    T* object;
    std::shared_ptr<Cleanup> cleanup;

    static void clean(cleanup_box* box)
    {
        const std::unique_ptr<cleanup_box> owned(box);
        (*owned->cleanup)(owned->object);
    }
};

// Whether a cleanup type is called without a copy of the slot's own.
template <class Cleanup>
constexpr bool stateless_cleanup = std::is_empty_v<Cleanup>&& std::is_default_constructible_v<Cleanup>;

// The slot underneath a basic_thread_slot: of the objects themselves for a
// stateless cleanup, of boxes otherwise.
template <class T, class Cleanup, bool Stateless = stateless_cleanup<Cleanup>> struct cleanup_slot {
    using type = thread_slot<T, &call_cleanup<T, Cleanup>>;
};
template <class T, class Cleanup> struct cleanup_slot<T, Cleanup, false> {
    using type = thread_slot<cleanup_box<T, Cleanup>, &cleanup_box<T, Cleanup>::clean>;
};

} // namespace detail

/// One `T` per thread, as thread_slot, with any callable type as the cleanup:
/// a `Cleanup` given as the template type is called with the object when the
/// thread that holds it ends (the default deletes it), and a `cleanup` given
/// to the constructor (a lambda with captures, a std::function) is copied
/// and kept as long as the slot or any object stored through it. The same
/// conditions as for thread_slot hold: the cleanup runs on the ending thread,
/// must not throw, wait for other threads, or load or unload libraries.
///
///     torqa::basic_thread_slot<connection, pool_return> conns;       // a type
///     auto give_back = [&pool](connection* c) { pool.give_back(c); };
///     torqa::basic_thread_slot<connection, decltype(give_back)> held(give_back);
///
/// A cleanup type with no state that can be default-constructed keeps the
/// slot a single platform slot; any other is kept beside each object, which
/// adds one small allocation per object stored.
template <class T, class Cleanup = std::default_delete<T>> class basic_thread_slot : private detail::noncopyable {
    static constexpr bool stateless = detail::stateless_cleanup<Cleanup>;
    using box = detail::cleanup_box<T, Cleanup>;
    using slot_type = typename detail::cleanup_slot<T, Cleanup>::type;

public:
    /// Keeps `cleanup` (a copy) for the objects stored. Throws
    /// thread_resource_error when no slot is available, and what copying the
    /// cleanup throws.
    explicit basic_thread_slot(Cleanup cleanup = Cleanup())
        : m_cleanup(kept(std::move(cleanup)))
    {
    }

    /// The calling thread's object, null until it stores one.
    T* get() const
    {
        if constexpr (stateless) {
            return m_slot.get();
        } else {
            const box* held = m_slot.get();
            return held == nullptr ? nullptr : held->object;
        }
    }
    /// The calling thread's object, for member access; undefined when the
    /// calling thread holds no object.
    T* operator->() const { return get(); }
    /// Undefined when the calling thread holds no object.
    T& operator*() const { return *get(); }

    /// As thread_slot::reset(): makes `value` the calling thread's object and
    /// hands the one it held before, if different, to the cleanup. When
    /// `value` cannot be stored it is handed to the cleanup, and
    /// thread_resource_error (or the allocator's exception) is thrown.
    void reset(T* value = nullptr)
    {
        if constexpr (stateless) {
            m_slot.reset(value);
        } else {
            if (value == get()) {
                return;
            }
            if (value == nullptr) {
                m_slot.reset();
                return;
            }
            box* made;
            try {
                made = new box{value, m_cleanup};
            } catch (...) {
                (*m_cleanup)(value);
                throw;
            }
            m_slot.reset(made);
        }
    }

    /// As thread_slot::release(): returns the calling thread's object (null
    /// if none) and leaves the thread without one; it is no longer cleaned
    /// up.
    T* release()
    {
        if constexpr (stateless) {
            return m_slot.release();
        } else {
            const std::unique_ptr<box> held(m_slot.release());
            return held == nullptr ? nullptr : held->object;
        }
    }

    /// As thread_slot::get_or_create(): the calling thread's object, made by
    /// `factory()` (a `T*` or a `std::unique_ptr<T>`) on its first use.
    template <class Factory> T& get_or_create(Factory factory) { return detail::get_or_create(*this, factory); }

    /// get_or_create() with a factory that value-initialises a new `T`.
    T& get_or_create()
    {
        return get_or_create([] { return new T(); });
    }

private:
    static std::shared_ptr<Cleanup> kept(Cleanup&& cleanup)
    {
        if constexpr (stateless) {
            return nullptr;
        } else {
            return std::make_shared<Cleanup>(std::move(cleanup));
        }
    }

    std::shared_ptr<Cleanup> m_cleanup;
    slot_type m_slot;
};

} // namespace torqa

#endif
