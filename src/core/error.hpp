#pragma once
// Errors are values. An Error is a one-line text, optionally wrapping the error that caused it;
// its display is the outermost text alone, as the runner logs it and Python receives it.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zuv::core {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // Wraps this error as the cause of a new one whose display is `context`.
    [[nodiscard]] Error context(std::string context) const& {
        Error outer(std::move(context));
        outer.source_ = std::make_shared<const Error>(*this);
        return outer;
    }
    [[nodiscard]] Error context(std::string context) && {
        Error outer(std::move(context));
        outer.source_ = std::make_shared<const Error>(std::move(*this));
        return outer;
    }

    // The outermost text, without its causes.
    [[nodiscard]] const std::string& display() const { return text_; }
    // The error this one wraps, or null.
    [[nodiscard]] const Error* source() const { return source_.get(); }

private:
    std::string text_;
    std::shared_ptr<const Error> source_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace zuv::core
