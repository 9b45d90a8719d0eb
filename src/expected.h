// Helpers that keep the happy path flat when every failure is a std::expected value.
#pragma once

#include <expected>
#include <utility>

#define KALVERO_CAT2(a, b) a##b
#define KALVERO_CAT(a, b) KALVERO_CAT2(a, b)

// Evaluates an expected-valued expression and returns its error from the calling function.
#define TRY(expr)                                                                   \
  do {                                                                              \
    auto&& kalvero_try_result = (expr);                                             \
    if (!kalvero_try_result) {                                                      \
      return std::unexpected(std::move(kalvero_try_result).error());               \
    }                                                                               \
  } while (false)

// Declares (or assigns) `lhs` from an expected-valued expression, or returns its error.
//   TRY_ASSIGN(auto voucher, read_voucher(path));
#define TRY_ASSIGN(lhs, expr)                                                       \
  auto&& KALVERO_CAT(kalvero_try_, __LINE__) = (expr);                              \
  if (!KALVERO_CAT(kalvero_try_, __LINE__)) {                                       \
    return std::unexpected(std::move(KALVERO_CAT(kalvero_try_, __LINE__)).error()); \
  }                                                                                 \
  lhs = std::move(*KALVERO_CAT(kalvero_try_, __LINE__))
