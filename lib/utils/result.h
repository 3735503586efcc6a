#pragma once

#include <string>
#include <utility>
#include <variant>

// The one way an expected failure travels: a step that can fail returns Result<T>, the value or
// the fault's text; a step without a value returns Status. Faults nobody expects (a broken
// invariant) still throw.
namespace utils {

// Why a step failed, in words a person reads: the texts end up on standard error or in a log.
struct Fault {
    std::string Text;
};

// A failed result: `return utils::Fail("no such file: " + name);`.
inline Fault Fail(std::string text) {
    return Fault{std::move(text)};
}

// The value of a step that succeeded, or the fault of one that did not.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose

    Result(Fault fault) : v_(std::in_place_index<1>, std::move(fault)) {}  // NOLINT

    bool Ok() const {
        return v_.index() == 0;
    }

    explicit operator bool() const {
        return Ok();
    }

    // The value; only when Ok().
    T& Value() & {
        return std::get<0>(v_);
    }

    const T& Value() const& {
        return std::get<0>(v_);
    }

    T&& Value() && {
        return std::get<0>(std::move(v_));
    }

    T* operator->() {
        return &Value();
    }

    const T* operator->() const {
        return &Value();
    }

    T& operator*() & {
        return Value();
    }

    const T& operator*() const& {
        return Value();
    }

    // The fault's text; only when !Ok().
    const std::string& Error() const {
        return std::get<1>(v_).Text;
    }

private:
    std::variant<T, Fault> v_;
};

// The result of a step without a value: OK, or the fault.
class [[nodiscard]] Status {
public:
    Status() = default;

    Status(Fault fault) : err_(std::move(fault.Text)), failed_(true) {}  // NOLINT

    bool Ok() const {
        return !failed_;
    }

    explicit operator bool() const {
        return Ok();
    }

    // The fault's text; empty when Ok().
    const std::string& Error() const {
        return err_;
    }

private:
    std::string err_;
    bool failed_ = false;
};

// The success of a step without a value.
inline Status OkStatus() {
    return {};
}

}  // namespace utils
