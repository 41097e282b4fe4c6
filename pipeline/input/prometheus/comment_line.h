// The two comment lines of the exposition format that carry meaning, "# HELP <name> <text>" and
// "# TYPE <name> <text>". Matching them is exactly matching the expressions
//   ^#\s+HELP\s+(?P<metric_name>[^\s]+)\s+(.+)$   and   ^#\s+TYPE\s+(?P<metric_name>[^\s]+)\s+(.+)$
// on a line without line feed (\s being the blanks \t \n \f \r and space), written out because it runs for
// every comment of every scrape.
#pragma once

#include <string_view>

namespace fernwick::pipeline::input::prometheus {

// Whether `line` is a `keyword` ("HELP" or "TYPE") comment; on a match, the metric name and the text.
bool MatchCommentLine(std::string_view line, std::string_view keyword, std::string_view* name,
                      std::string_view* text);

}  // namespace fernwick::pipeline::input::prometheus
