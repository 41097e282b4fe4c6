// Resource amounts as Kubernetes writes them (3920m, 16Gi, 1e3) read as numbers.
#pragma once

#include <string_view>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client {

// The amount a quantity text stands for: "m" is milli, K/M/G/T/P/E (and lower-case k, g, t, p) powers of
// 1000, Ki..Ei (and lower-case ki..pi) powers of 1024, "e" and digits a power of ten; an empty text is 0.
// A text that does not read fails with "could not parse <text> as size"; an amount beyond 64 bits fails
// too. Each failing text counts in a "parser_error_<n>_<text>" counter.
core::Result<double> ParseKubeValue(std::string_view text);

// ParseKubeValue without its counters: the same amount or the same error, and nothing left behind. Each
// counter lives as long as the process, so a reader of endless made-up texts (a fuzzer) reads with this.
core::Result<double> ReadKubeValue(std::string_view text);

}  // namespace fernwick::pipeline::input::kube::client
