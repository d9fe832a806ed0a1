#pragma once
// A blocking job whose failure (the runtime gave up on it, or it threw) is a
// result with a description, for the routes' "Couldn't …: {}" answers.

#include <exception>
#include <type_traits>

#include "core/async.hpp"
#include "core/result.hpp"

namespace orvel {

template <class F>
Task<Result<std::invoke_result_t<F>>> run_job(F job) {
    try {
        co_return co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

}  // namespace orvel
