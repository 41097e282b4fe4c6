// The socket table input: every interval, the kernel's socket tables tcp, tcp6, udp and udp6 of one net
// directory (in the format of /proc/net) as text events: one per listening TCP socket and one per
// connection, or, with grouping, per group of connections between the same two addresses (incoming
// connections of a listener keep its port). Each line names the remote address through the IP resolver.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/netsockettable/ip_resolver.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::system::netsockettable {

// Reads the tables in the directory `path`; `resolver` may be absent. An empty Type becomes
// "net_socket_table". Never fails.
core::Result<std::shared_ptr<Input>> NewNetSocketTableInput(EventAnnotations annotations,
                                                            core::Duration interval,
                                                            const EventFields& fields, std::string path,
                                                            std::shared_ptr<IPResolver> resolver, bool group,
                                                            core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::system::netsockettable
