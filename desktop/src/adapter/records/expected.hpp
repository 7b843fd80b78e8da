// qv::Expected<T, E>: a value or an error, the return type of every operation that can fail.
//
//   qv::Expected<Silo, ServiceError> r = ...;
//   if (!r) return qv::unexpected(r.error());   // or r.error() to inspect
//   use(*r);                                    // or r.value(), r->id
//
// Expected<void, E> carries only success or an error; `return {};` is success.
// `and_then(f)` chains steps that take the value (by rvalue) and return another Expected.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(const T& v) : v_(std::in_place_index<0>, v) {}
    Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
    const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
    T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
    const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
    E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

    template <class F>
    auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
        if (has_value()) return std::forward<F>(f)(std::move(value()));
        return unexpected(std::move(error()));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : err_(std::move(u.error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return err_; }
    const E& error() const& { assert(failed_); return err_; }
    E&& error() && { assert(failed_); return std::move(err_); }

private:
    E err_{};
    bool failed_ = false;
};

}  // namespace qv
