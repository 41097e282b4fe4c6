// Template strings: the source, sourcetype and index settings of log inputs and override rules may hold
// placeholders filled from the fields of a container or pod when its pipeline is built.
//
// A placeholder is "{{" name? ("::" function "(" arguments ")")* "}}" with a name of [a-z0-9_] and
// function names of [a-z_]. The name "host" gives the host text, "timestamp" the time (RFC 3339, or the
// layout of a first "format(...)" call); any other name is looked up in the field sets in order. Functions:
// replace(old,new), coalesce(name, name, ...), path_escape(), query_escape().
//
// Expansion never fails: problems are logged as warnings and leave visible traces (the placeholder kept,
// or "-").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/timelayout.h"
#include "pipeline/event_fields.h"

namespace fernwick::pipeline {

// Expands `tmpl`. `fields` are searched in order (null entries skipped); `time` may be null. A name that no
// set holds becomes "-", or stays as written when `keep_unmatched` is set.
std::string TemplateString(std::string_view tmpl, const std::vector<const EventFields*>& fields,
                           std::string_view host, const core::Time* time, bool keep_unmatched,
                           const core::Zone& zone = core::Zone::UTC());

}  // namespace fernwick::pipeline
