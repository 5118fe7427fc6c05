// Sync positions worked out on this side of the wire. A position (the data
// service's version vector) is "<device_key>:<seq>" entries joined by
// commas: for each writing device, the highest seq held. The data service
// exports each device's operations in seq order, above the position asked
// from, so the position from which a further export answers exactly the rest
// of a tail is the position asked from raised by the lines read so far, and
// a receiver that applied those lines reports that position. Knowing it
// beforehand lets the next pull go out while the batch is still being
// applied, lets a push read its tail as a run of limited exports, and lets
// the responder tell the pull that follows a batch it already read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vmr::p2p {

using Position = std::map<std::string, int64_t, std::less<>>;

// Read as the data service reads it (vmr::parse_version_vector).
Position parse_position(std::string_view text);
std::string format_position(const Position& position);

// Raises `position` to each line's (`device_key`, `seq`). False when a
// non-blank line is not an object with a text `device_key` and a whole
// `seq`, or its seq is not above its device's entry (the lines are then not
// a tail in export order): the position after that batch is then unknown
// here.
bool advance_position(Position& position, std::string_view ndjson);

}  // namespace vmr::p2p
