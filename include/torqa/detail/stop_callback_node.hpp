// A registered stop callback, as its stop state's list holds it.
#ifndef TORQA_DETAIL_STOP_CALLBACK_NODE_HPP
#define TORQA_DETAIL_STOP_CALLBACK_NODE_HPP

namespace torqa {
namespace detail {

/// The list links of a stop_callback, which unregisters them before it goes.
struct stop_callback_node {
    /// Not yet registered.
    explicit stop_callback_node(void (*run)(stop_callback_node* self) noexcept) noexcept
        : m_run(run)
        , m_previous(nullptr)
        , m_next(nullptr)
    {
    }

    /// Runs the callback. An exception from it ends the process.
    void (*m_run)(stop_callback_node* self) noexcept;
    stop_callback_node* m_previous;
    stop_callback_node* m_next;
};

} // namespace detail
} // namespace torqa

#endif
