// The settings of a Definition as `describe` prints them: one "<key> = <value>" line per setting, in the
// order the record declares them, keys built from the lower-cased member names joined by "-" (a map entry
// adds "<member>.<entry name>", an embedded record adds nothing). An unset setting prints nothing after
// " = "; secrets print only as "token-len-<length>".
#pragma once

#include <string>
#include <string_view>

#include "pipeline/definition.h"

namespace fernwick::cmd::describer {

std::string DefinitionText(const pipeline::Definition& definition);

// Writes DefinitionText on standard output.
void dumpDefinition(const pipeline::Definition& definition);

// Writes `text` on standard output at once, so that it keeps its place among the log lines there.
void PrintOut(std::string_view text);

}  // namespace fernwick::cmd::describer
