// Replacement templates of regular expressions ($1, ${name}, $$). Internal to core.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fernwick::core::regexp {

// Appends `tmpl` to `dst` with its references expanded: `groups[i]` is the text of group i, a view with a
// null data() when the group took no part; `names[i]` its name ("" when unnamed).
void AppendExpansion(std::string& dst, std::string_view tmpl, std::span<const std::string> names,
                     std::span<const std::string_view> groups);

}  // namespace fernwick::core::regexp
