/// @file
/// The nullary callable wrapper that carries a thread's work into torqa.
///
/// The wrapper's layout and the calling forms of its two function pointers
/// are shared by the application, which fills a wrapper from a callable, and
/// by torqa.dll, which only copies, invokes and destroys wrappers.
#ifndef TORQA_FUNCTION_HPP
#define TORQA_FUNCTION_HPP

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace torqa {

/// Thrown when an empty wrapper is invoked. what() is
/// "call to empty torqa::function".
class bad_function_call : public std::runtime_error {
public:
    bad_function_call()
        : std::runtime_error("call to empty torqa::function")
    {
    }
    /// Copies the message.
    bad_function_call(const bad_function_call& other) = default;
    /// Copies the message; returns this object.
    bad_function_call& operator=(const bad_function_call& other) = default;
    ~bad_function_call() override = default;
};

/// The part of every wrapper that manages the stored callable's lifetime.
/// @ingroup internals
class function_base {
public:
    /// The word that refers to the stored callable; one pointer wide.
    using payload_type = std::uintptr_t;

    /// Operation codes passed to the lifetime function.
    enum lifetime_operation : std::int32_t {
        clone_payload = 0,  ///< Copy the callable; returns the copy's payload.
        destroy_payload = 1 ///< Release the callable; the result means nothing.
    };

    /// Clones (returning the copy's payload) or destroys what `payload`
    /// refers to, as `operation` says.
    using lifetime_fn_type = payload_type (*)(payload_type payload, std::int32_t operation);

    /// True when the wrapper holds no callable. Never throws.
    bool is_empty() const noexcept { return m_lifetime_fn == nullptr; }

protected:
    function_base() noexcept
        : m_lifetime_fn(nullptr)
        , m_payload(0)
    {
    }
    ~function_base() = default;

    /// Null exactly when the wrapper is empty.
    lifetime_fn_type m_lifetime_fn;
    /// Opaque to everything but the two function pointers.
    payload_type m_payload;
};

/// A copyable value holding one callable that takes no arguments and returns
/// R, or nothing.
///
/// A plain function is held in the payload word itself; a function object is
/// copied onto the heap through Allocator (rebound to the object's type and
/// default-constructed for each allocation, so it must be stateless). Copying
/// a wrapper copies the callable: two wrappers never share one.
///
/// Releasing a callable, by destruction, clear() or an assignment that
/// replaces it, goes through the `noexcept` destructor or clear(): a stored
/// function object whose destructor throws ends the process through
/// std::terminate, wherever the wrapper is (torqa.dll destroys a thread's
/// copy when the thread's callable returns).
template <class R, class Allocator = std::allocator<function_base>> class function0 : public function_base {
    template <class F>
    using accepts =
        std::enable_if_t<!std::is_base_of_v<function0, std::decay_t<F>> &&
                         std::is_copy_constructible_v<std::decay_t<F>> && std::is_invocable_r_v<R, std::decay_t<F>&>>;

public:
    /// What the callable returns.
    using result_type = R;
    /// Allocates heap copies of function objects.
    using allocator_type = Allocator;
    /// Runs the callable that `payload` refers to.
    using call_fn_type = R (*)(payload_type payload);

    /// An empty wrapper. Never throws.
    function0() noexcept
        : m_call_fn(nullptr)
    {
    }

    /// Holds a copy of `f`, a plain function or a copyable function object
    /// (implicit, so a callable can be passed where a wrapper is expected).
    /// A null function pointer gives an empty wrapper. Throws what the
    /// allocator or the object's copy throws; then nothing is held.
    template <class F, class = accepts<F>>
    function0(F f) // cppcheck-suppress noExplicitConstructor ; implicit by design, as documented above
        : m_call_fn(nullptr)
    {
        store(std::move(f));
    }

    /// Starts empty; if `other` is not empty, clones its callable. Throws
    /// what the clone throws; `other` is untouched either way.
    function0(const function0& other)
        : m_call_fn(nullptr)
    {
        if (!other.is_empty()) {
            m_call_fn = other.m_call_fn;
            m_lifetime_fn = other.m_lifetime_fn;
            m_payload = other.m_lifetime_fn(other.m_payload, clone_payload);
        }
    }

    /// Takes `other`'s callable without copying it; `other` becomes empty.
    function0(function0&& other) noexcept
        : m_call_fn(nullptr)
    {
        swap(other);
    }

    /// Releases the callable, if any; an empty wrapper makes no call. An
    /// exception from the callable's destructor ends the process.
    ~function0() { clear(); }

    /// Replaces the callable by a copy of `other`'s. If the copy throws,
    /// this wrapper is unchanged.
    function0& operator=(const function0& other)
    {
        function0(other).swap(*this);
        return *this;
    }

    /// Takes `other`'s callable; `other` is left empty.
    function0& operator=(function0&& other) noexcept
    {
        function0 taken(std::move(other));
        swap(taken);
        return *this;
    }

    /// Replaces the callable by a copy of `f`. If that throws, this wrapper
    /// is unchanged.
    template <class F, class = accepts<F>> function0& operator=(F f)
    {
        function0 wrapped(std::move(f));
        swap(wrapped);
        return *this;
    }

    /// Exchanges the callables of two wrappers. Never throws.
    void swap(function0& other) noexcept
    {
        std::swap(m_lifetime_fn, other.m_lifetime_fn);
        std::swap(m_payload, other.m_payload);
        std::swap(m_call_fn, other.m_call_fn);
    }

    /// Releases the callable; the wrapper is empty afterwards. An exception
    /// from the callable's destructor ends the process.
    void clear() noexcept
    {
        if (m_lifetime_fn != nullptr) {
            m_lifetime_fn(m_payload, destroy_payload);
        }
        m_lifetime_fn = nullptr;
        m_payload = 0;
        m_call_fn = nullptr;
    }

    /// Runs the callable and returns its result. Throws bad_function_call
    /// when the wrapper is empty (which leaves it unchanged); exceptions from
    /// the callable pass through.
    R operator()() const
    {
        if (is_empty()) {
            throw bad_function_call();
        }
        return m_call_fn(m_payload);
    }

protected:
    /// Null in an empty wrapper.
    call_fn_type m_call_fn;

private:
    template <class F> void store(F f)
    {
        if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
            if (f != nullptr) {
                m_payload = reinterpret_cast<payload_type>(f);
                m_lifetime_fn = &manage_function;
                m_call_fn = &call_function<F>;
            }
        } else {
            m_payload = reinterpret_cast<payload_type>(make_object<F>(std::move(f)));
            m_lifetime_fn = &manage_object<F>;
            m_call_fn = &call_object<F>;
        }
    }

    template <class F> using object_traits = typename std::allocator_traits<Allocator>::template rebind_traits<F>;

    template <class F, class Source> static F* make_object(Source&& source)
    {
        typename object_traits<F>::allocator_type allocator;
        F* const object = object_traits<F>::allocate(allocator, 1);
        try {
            object_traits<F>::construct(allocator, object, std::forward<Source>(source));
        } catch (...) {
            object_traits<F>::deallocate(allocator, object, 1);
            throw;
        }
        return object;
    }

    template <class F> static payload_type manage_object(payload_type payload, std::int32_t operation)
    {
        F* const object = reinterpret_cast<F*>(payload);
        switch (operation) {
        case clone_payload:
            return reinterpret_cast<payload_type>(make_object<F>(static_cast<const F&>(*object)));
        case destroy_payload: {
            typename object_traits<F>::allocator_type allocator;
            object_traits<F>::destroy(allocator, object);
            object_traits<F>::deallocate(allocator, object, 1);
            return 0;
        }
        default:
            return 0;
        }
    }

    // A plain function is its own copy and needs no release.
    static payload_type manage_function(payload_type payload, std::int32_t operation)
    {
        return operation == clone_payload ? payload : 0;
    }

    template <class F> static R call_object(payload_type payload)
    {
        F& object = *reinterpret_cast<F*>(payload);
        if constexpr (std::is_void_v<R>) {
            object();
        } else {
            return object();
        }
    }

    template <class F> static R call_function(payload_type payload)
    {
        const F function = reinterpret_cast<F>(payload);
        if constexpr (std::is_void_v<R>) {
            function();
        } else {
            return function();
        }
    }
};

/// Exchanges the callables of two wrappers. Never throws.
template <class R, class Allocator> void swap(function0<R, Allocator>& first, function0<R, Allocator>& second) noexcept
{
    first.swap(second);
}

} // namespace torqa

#endif
