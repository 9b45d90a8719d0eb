// Force-included into src/client.cpp in the fuzz build only: clang 16 has no class template
// argument deduction for aggregates, so the visitor helper there gets its guide up front.
#pragma once

namespace kalvero::client {
namespace {
template <class... Ts>
struct Overloaded;
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace
}  // namespace kalvero::client
